#pragma once
// AccessibilityTrust on Linux: input can be injected when the process may
// write to the uinput device, or when the X display named by DISPLAY is a
// local one that accepts a connection. Remote X displays (host:N) are not
// probed and count as not reachable.

#include <filesystem>
#include <optional>
#include <string_view>

#include "Platform/AccessibilityTrust.h"

namespace tolvane::platform {

class LinuxAccessibilityTrust final : public AccessibilityTrust {
public:
    explicit LinuxAccessibilityTrust(std::filesystem::path uinput = "/dev/uinput",
                                     std::filesystem::path x11Sockets = "/tmp/.X11-unix");
    bool isTrusted() const override;

    // The display number of a local DISPLAY value (":0", ":1.0", "unix:2").
    static std::optional<int> localDisplayNumber(std::string_view display);

private:
    bool displayReachable() const;

    std::filesystem::path uinput_;
    std::filesystem::path x11Sockets_;
};

}  // namespace tolvane::platform
