#include "HostCore/System/GdmLoginScreen.h"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <vector>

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

namespace {

bool isHeader(std::string_view line) {
    const auto first = line.find_first_not_of(" \t");
    return first != std::string_view::npos && line[first] == '[';
}

bool isDaemonHeader(std::string_view line) {
    const auto first = line.find_first_not_of(" \t");
    const auto last = line.find_last_not_of(" \t");
    return first != std::string_view::npos && line.substr(first, last - first + 1) == "[daemon]";
}

bool isWaylandEnableLine(std::string_view line) {
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line.substr(first).rfind("WaylandEnable", 0) != 0) return false;
    const auto rest = line.substr(first + std::string_view("WaylandEnable").size());
    const auto next = rest.find_first_not_of(" \t");
    return next != std::string_view::npos && rest[next] == '=';
}

}  // namespace

std::string withX(std::string_view text) {
    // The key goes right under the first [daemon] header; the section's other
    // WaylandEnable lines (not comments) are dropped; without the section, it
    // is added at the end.
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
        start = end == std::string_view::npos ? text.size() : end + 1;
    }
    std::string out;
    bool daemon = false, done = false;
    for (const auto line : lines) {
        if (isHeader(line)) {
            daemon = isDaemonHeader(line);
            out.append(line).push_back('\n');
            if (daemon && !done) {
                out += "WaylandEnable=false\n";
                done = true;
            }
            continue;
        }
        if (daemon && isWaylandEnableLine(line)) continue;
        out.append(line).push_back('\n');
    }
    if (!done) {
        if (!lines.empty()) out += "\n";
        out += "[daemon]\nWaylandEnable=false\n";
    }
    return out;
}

}  // namespace tolvane::GdmLoginScreen
