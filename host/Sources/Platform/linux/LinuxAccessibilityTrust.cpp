/*
 * Answers yes when this process may write to the uinput path or, failing that, when the local X
 * display named by DISPLAY accepts a socket connection.
 */
#include "Platform/linux/LinuxAccessibilityTrust.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "common/Files.h"

namespace tolvane::platform {

namespace {

// Connects to a unix socket at `path`, abstract when `abstract`.
bool canConnect(const std::string& path, bool abstract) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    // Leaves room for the closing NUL of a file path; an abstract name uses its extra byte for the
    // leading NUL instead.
    if (path.size() + offset >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path + offset, path.data(), path.size());
    // An abstract name is measured by this length, so a trailing NUL would become part of it.
    // "/tmp/.X11-unix/X0" has 17 bytes and gives 2 + 18 = 20 in both forms.
    const auto len =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

LinuxAccessibilityTrust::LinuxAccessibilityTrust(std::filesystem::path uinput, std::filesystem::path x11Sockets)
    : uinput_(std::move(uinput)), x11Sockets_(std::move(x11Sockets)) {}

std::optional<int> LinuxAccessibilityTrust::localDisplayNumber(std::string_view display) {
    // Removes four characters and keeps the colon: "unix:0.0" becomes ":0.0", then "0.0", then
    // "0". A display with a host name does not start with a colon and is refused.
    if (display.starts_with("unix:")) display.remove_prefix(4);
    if (!display.starts_with(":")) return std::nullopt;
    display.remove_prefix(1);
    if (const auto dot = display.find('.'); dot != std::string_view::npos) display = display.substr(0, dot);
    int number = -1;
    const auto [ptr, ec] = std::from_chars(display.data(), display.data() + display.size(), number);
    // The whole text must be a number, so ":0x" and ":" are refused, as is ":-1".
    if (ec != std::errc() || ptr != display.data() + display.size() || number < 0) return std::nullopt;
    return number;
}

bool LinuxAccessibilityTrust::displayReachable() const {
    const auto display = common::environment("DISPLAY");
    if (!display) return false;
    const auto number = localDisplayNumber(*display);
    if (!number) return false;
    const std::string socket = (x11Sockets_ / ("X" + std::to_string(*number))).string();
    return canConnect(socket, false) || canConnect(socket, true);
}

bool LinuxAccessibilityTrust::isTrusted() const {
    return ::access(uinput_.c_str(), W_OK) == 0 || displayReachable();
}

}  // namespace tolvane::platform
