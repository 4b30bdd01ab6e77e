#include "Platform/linux/LinuxSeat.h"

#include <systemd/sd-login.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace tolvane::platform {

std::optional<bool> LinuxSeat::userSessionActive(const char* seat) {
    char* session = nullptr;
    const int found = sd_seat_get_active(seat, &session, nullptr);
    if (found == -ENODATA) return false;  // the seat has no active session
    if (found < 0 || !session) return std::nullopt;
    char* kind = nullptr;
    const int classFound = sd_session_get_class(session, &kind);
    std::free(session);
    if (classFound < 0 || !kind) return std::nullopt;
    const bool user = std::string(kind) == "user";
    std::free(kind);
    return user;
}

std::unique_ptr<LoginMonitor> LinuxSeat::follow(std::function<void()> changed) {
    return LoginMonitor::start("login.seat", std::move(changed));
}

}  // namespace tolvane::platform
