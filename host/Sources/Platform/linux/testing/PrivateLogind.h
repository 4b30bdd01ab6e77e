#pragma once
// logind's files of a test's own: /run/systemd as an empty folder in a mount
// namespace of the test's thread.

#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace tolvane::platform::testing {

// Runs `body` on a thread of its own whose /run/systemd is an empty folder
// of its own (where sd-login reads logind's sessions and seats), seen also by
// the threads it starts; returns what `body` returned, empty when all went
// well, or nullopt where the thread may not have a mount namespace.
inline std::optional<std::string> underPrivateLogind(const std::function<std::string()>& body) {
    std::optional<std::string> result;
    std::thread([&] {
        // A mount namespace belongs to the thread that makes it.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("logind", "/run/systemd", "tmpfs", 0, "mode=0755") != 0)
            return;
        for (const char* dir : {"seats", "sessions", "users", "machines"})
            std::filesystem::create_directory(std::filesystem::path("/run/systemd") / dir);
        result = body();
    }).join();
    return result;
}

// Writes one of logind's files (under /run/systemd) as logind does: in full,
// then renamed into place.
inline void writeLogindFile(const std::filesystem::path& file, const std::string& text) {
    const auto next = file.parent_path() / ("." + file.filename().string());
    std::ofstream(next) << text;
    std::filesystem::rename(next, file);
}

}  // namespace tolvane::platform::testing
