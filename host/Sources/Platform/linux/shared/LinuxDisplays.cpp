/*
 * Reads the connector directories once, at construction, and registers a monitor for each
 * connector that is connected, not disabled and has a readable size.
 */
#include "Platform/linux/shared/LinuxDisplays.h"

#include <algorithm>

#include "common/Files.h"
#include "common/Strings.h"

namespace tolvane::platform {

namespace {

// An unreadable file gives an empty string, which matches no expected value, so the connector is
// passed over.
std::string firstLine(const std::filesystem::path& file) {
    const auto text = common::readTextFile(file, 1 << 16);
    if (!text) return {};
    return std::string(common::trim(common::splitLines(*text).front()));
}

}  // namespace

std::vector<LinuxDisplays::Connector> LinuxDisplays::connectors(const std::filesystem::path& drm) {
    std::vector<Connector> out;
    std::error_code ec;
    // With the error code, a missing directory yields an empty list instead of an exception.
    for (const auto& item : std::filesystem::directory_iterator(drm, ec)) {
        const std::string dir = item.path().filename().string();
        // Connectors are named "card<N>-<connector>".
        const auto dash = dir.find('-');
        if (dir.rfind("card", 0) != 0 || dash == std::string::npos) continue;
        if (firstLine(item.path() / "status") != "connected") continue;
        // A connector without this file counts as enabled.
        if (std::filesystem::exists(item.path() / "enabled") && firstLine(item.path() / "enabled") != "enabled")
            continue;
        const std::string mode = firstLine(item.path() / "modes");
        const auto x = mode.find('x');
        if (x == std::string::npos) continue;
        Connector c;
        // Cut at the first dash only: "card0-HDMI-A-1" gives "HDMI-A-1".
        c.name = dir.substr(dash + 1);
        try {
            c.width = std::stoi(mode.substr(0, x));
            // Parsing stops at the first non-digit, so "1920x1080i" gives 1080; text without a
            // number throws and skips the connector.
            c.height = std::stoi(mode.substr(x + 1));
        } catch (...) {
            continue;
        }
        if (c.width <= 0 || c.height <= 0) continue;
        out.push_back(c);
    }
    // Directory order is unspecified; sorting keeps the arrangement the same from run to run.
    std::sort(out.begin(), out.end(), [](const Connector& a, const Connector& b) { return a.name < b.name; });
    return out;
}

LinuxDisplays::LinuxDisplays(const std::filesystem::path& drm) {
    for (const auto& c : connectors(drm)) addMonitor(c.name, c.width, c.height, 1, 60, std::nullopt, 0, false);
}

}  // namespace tolvane::platform
