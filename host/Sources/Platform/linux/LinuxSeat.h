#pragma once
// A seat as logind keeps it, read through sd-login from logind's files under
// /run/systemd: no bus, no process.

#include <functional>
#include <memory>
#include <optional>

#include "Platform/linux/LoginMonitor.h"

namespace tolvane::platform {

struct LinuxSeat {
    // Whether a user's session (class "user") is the active one on `seat`;
    // false for the login screen's (class "greeter") or none; none when
    // logind says nothing of the seat.
    static std::optional<bool> userSessionActive(const char* seat = "seat0");
    // Calls `changed` on the loop "login.seat" at each change logind makes
    // to its seats and sessions; none when they cannot be watched.
    static std::unique_ptr<LoginMonitor> follow(std::function<void()> changed);
};

}  // namespace tolvane::platform
