#include "HostCore/System/GdmLoginScreen.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "common/Files.h"
#include "common/Strings.h"

namespace tolvane::GdmLoginScreen {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

bool greeterOnWayland(const std::optional<std::string>& text) {
    if (!text) return true;
    bool inDaemon = false;
    bool wayland = true;
    for (const auto raw : common::splitLines(*text)) {
        const auto line = common::trim(raw);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[') {
            inDaemon = line == "[daemon]";
            continue;
        }
        if (!inDaemon) continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos || common::trim(line.substr(0, equals)) != "WaylandEnable") continue;
        // The last one counts, as GDM reads it.
        const std::string value = lower(common::trim(line.substr(equals + 1)));
        wayland = !(value == "false" || value == "0");
    }
    return wayland;
}

bool isDisplayManager(const std::filesystem::path& root) {
    if (const auto chosen = common::readTextFile((root / defaultDisplayManager).string(), 4096))
        return common::trim(*chosen).ends_with("/gdm3") || common::trim(*chosen).ends_with("/gdm");
    std::error_code error;
    const auto target = std::filesystem::read_symlink(root / displayManagerUnit, error);
    if (error) return false;
    const std::string name = target.filename().string();
    return name == "gdm.service" || name == "gdm3.service";
}

bool greeterRunsExtension(const std::filesystem::path& root) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(root / shellExtension, error)) return false;
    if (!std::filesystem::exists(root / "etc/dconf/db/gdm", error)) return false;
    const auto keyfile = common::readTextFile((root / shellExtensionKeyfile).string(), 1u << 16);
    return keyfile && keyfile->find(std::string("'") + shellExtensionUuid + "'") != std::string::npos;
}

bool needsX(const std::filesystem::path& root) {
    return isDisplayManager(root) && greeterOnWayland(common::readTextFile((root / daemonConf).string(), 1u << 20));
}

std::string useXCommand(const std::filesystem::path& root) {
    const std::string conf = common::shellQuoted((root / daemonConf).string());
    // awk: the key goes right under the [daemon] header; the section's other
    // WaylandEnable lines (not comments) are dropped; without the section,
    // it is added at the end.
    const std::string program =
        "BEGIN { done = 0 }\n"
        "/^[ \\t]*\\[/ { daemon = ($0 ~ /^[ \\t]*\\[daemon\\][ \\t]*$/); print;"
        " if (daemon && !done) { print \"WaylandEnable=false\"; done = 1 } next }\n"
        "daemon && /^[ \\t]*WaylandEnable[ \\t]*=/ { next }\n"
        "{ print }\n"
        "END { if (!done) { if (NR > 0) print \"\"; print \"[daemon]\"; print \"WaylandEnable=false\" } }\n";
    // The file as it was before the first change is kept for the package's
    // removal, which puts the setting back; and the file as this left it, by
    // which the removal tells whether anyone changed it since.
    const std::string saved = common::shellQuoted((root / savedDaemonConf).string());
    return "set -e\n"
           "conf=" + conf + "\n"
           "saved=" + saved + "\n"
           "if [ ! -e \"$saved\" ] && [ ! -e \"$saved.absent\" ]; then\n"
           "  mkdir -p \"$(dirname \"$saved\")\"\n"
           "  if [ -e \"$conf\" ]; then cp -p \"$conf\" \"$saved\"; else : > \"$saved.absent\"; fi\n"
           "fi\n"
           "mkdir -p \"$(dirname \"$conf\")\"\n"
           "[ -e \"$conf\" ] || : > \"$conf\"\n"
           "new=\"$conf.korvel-new\"\n"
           "cp -p \"$conf\" \"$new\"\n"
           "awk " + common::shellQuoted(program) + " \"$conf\" > \"$new\"\n"
           "mv -f \"$new\" \"$conf\"\n"
           "cp -p \"$conf\" \"$saved.after\"\n";
}

}  // namespace tolvane::GdmLoginScreen
