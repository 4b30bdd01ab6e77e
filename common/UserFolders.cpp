/*
 * Resolves the user's folders from the environment on each call, caching nothing. The XDG
 * functions share xdgBaseFolder, which asks homeFolder only when the variable is unusable.
 */
#include "common/UserFolders.h"

#include <pwd.h>
#include <unistd.h>

#include "common/Files.h"

namespace common {

namespace fs = std::filesystem;

fs::path homeFolder() {
    if (auto home = environment("HOME"); home && !home->empty()) return *home;
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    // A missing entry also returns 0, but leaves found null. pw_dir can point into buf, so the
    // returned path is built before buf goes.
    if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && pw.pw_dir && *pw.pw_dir) {
        return pw.pw_dir;
    }
    return "/";
}

fs::path xdgBaseFolder(const char* variable, const char* fallback) {
    if (auto value = environment(variable); value && !value->empty() && fs::path(*value).is_absolute()) {
        return *value;
    }
    return homeFolder() / fallback;
}

fs::path xdgDataHome() {
    return xdgBaseFolder("XDG_DATA_HOME", ".local/share");
}
fs::path xdgStateHome() {
    return xdgBaseFolder("XDG_STATE_HOME", ".local/state");
}
fs::path xdgConfigHome() {
    return xdgBaseFolder("XDG_CONFIG_HOME", ".config");
}

}  // namespace common
