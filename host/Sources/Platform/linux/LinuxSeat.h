#pragma once
// A seat as logind keeps it: whether a user's session is the active one and
// its changes, read through sd-login from logind's files under /run/systemd
// (no bus, no process); the active session's properties asked from logind
// over the system bus.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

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

    // A session as logind describes it.
    struct Session {
        std::string id;
        std::string sessionClass;  // "user", "greeter", ...
        std::string type;          // "x11", "wayland", "tty", ...
        uid_t uid = 0;
        std::string display;  // the X display (":0") of an X11 session; empty otherwise
        pid_t leader = 0;     // the session's leader process
        bool operator==(const Session&) const = default;
    };
    // The active session of `seat`, asked from logind (org.freedesktop.login1)
    // on the system bus, or on the bus at `address`; none when the seat has
    // no active session, or logind does not answer within 2 s.
    static std::optional<Session> activeSession(const char* seat = "seat0",
                                                const std::optional<std::string>& address = std::nullopt);
};

}  // namespace tolvane::platform
