#pragma once
// Displays on Linux. The monitors connected to the graphics cards (from
// /sys/class/drm) are listed with their preferred mode, side by side from the
// left in connector order; the host cannot move them or change their modes
// from here, so configurations that touch them are refused. Virtual displays
// exist only in software, inside this process: they are listed, arranged and
// removed like any other display, but no monitor shows them.

#include <filesystem>

#include "Platform/DisplayRegistry.h"

namespace tolvane::platform {

class LinuxDisplays final : public DisplayRegistry {
public:
    explicit LinuxDisplays(const std::filesystem::path& drm = "/sys/class/drm");

    struct Connector {
        std::string name;  // "HDMI-A-1"
        int width = 0;
        int height = 0;
    };
    // The connected, enabled connectors with a mode, sorted by name.
    static std::vector<Connector> connectors(const std::filesystem::path& drm);
};

}  // namespace tolvane::platform
