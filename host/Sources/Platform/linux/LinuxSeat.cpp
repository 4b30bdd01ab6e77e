/*
 * Answers two questions about a seat's active session by two routes. The short one, whether it is
 * a user's, goes through sd-login: seat to session id, then id to class. The detailed one makes
 * two property calls on one bus connection: the seat's ActiveSession gives an id and an object
 * path, and that path gives the session's properties. No result is kept between calls, and a step
 * that fails ends the answer with nullopt instead of a half-filled one.
 */
#include "Platform/linux/LinuxSeat.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "Platform/linux/shared/SdBus.h"

namespace tolvane::platform {

std::optional<bool> LinuxSeat::userSessionActive(const char* seat) {
    char* session = nullptr;
    // sd-login hands back an allocated id that is ours to free; the null third argument skips the
    // uid.
    const int found = sd_seat_get_active(seat, &session, nullptr);
    if (found == -ENODATA) return false;  // the seat has no active session
    // Unknown is kept apart from false, so that a caller can tell a seat without a user's session
    // from one that could not be read.
    if (found < 0 || !session) return std::nullopt;
    char* kind = nullptr;
    const int classFound = sd_session_get_class(session, &kind);
    // Freed before the class is checked, so the early return below leaks nothing.
    std::free(session);
    if (classFound < 0 || !kind) return std::nullopt;
    const bool user = std::string(kind) == "user";
    std::free(kind);
    return user;
}

std::unique_ptr<LoginMonitor> LinuxSeat::follow(std::function<void()> changed) {
    return LoginMonitor::start("login.seat", std::move(changed));
}

namespace {

// Properties.Get of one property; the reply positioned at its value (of
// signature `type`), or null.
sd_bus_message* getProperty(sd_bus* bus, const std::string& path, const char* interface, const char* name,
                            const char* type) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, sdbus::kLogin, path.c_str(), "org.freedesktop.DBus.Properties", "Get", &error,
                               &reply, "ss", interface, name);
    // Only r decides from here on, so the error's text is released on both outcomes.
    sd_bus_error_free(&error);
    // Get wraps the value in a variant. Entering it here lets the caller read the plain type, and
    // a property of another signature fails at this point.
    if (r >= 0) r = sd_bus_message_enter_container(reply, 'v', type);
    if (r < 0) {
        // The reply is still null when the call itself failed; unref accepts that.
        sd_bus_message_unref(reply);
        return nullptr;
    }
    // The caller owns this reference and has to unref it.
    return reply;
}

}  // namespace

std::optional<LinuxSeat::Session> LinuxSeat::activeSession(const char* seat, const std::optional<std::string>& address) {
    auto opened = sdbus::open(sdbus::Which::system, address);
    if (!opened.ok()) return std::nullopt;
    // Borrowed: `opened` owns the connection and has to outlive every use of `bus`.
    sd_bus* bus = opened.value().get();
    // logind answers at once; a logind that hangs holds the login screen up for 2 s at most.
    sd_bus_set_method_call_timeout(bus, 2'000'000);

    // The seat's object path is logind's escaping of its name: "seat0" needs none.
    const std::string seatPath = std::string("/org/freedesktop/login1/seat/") + seat;
    Session session;
    std::string sessionPath;
    {
        sd_bus_message* m = getProperty(bus, seatPath, "org.freedesktop.login1.Seat", "ActiveSession", "(so)");
        if (!m) return std::nullopt;
        const char* id = nullptr;
        const char* path = nullptr;
        const int r = sd_bus_message_read(m, "(so)", &id, &path);
        // The two strings point into the message, so they are copied before it is released.
        if (r >= 0 && id && path) {
            session.id = id;
            sessionPath = path;
        }
        sd_bus_message_unref(m);
        // For a seat without an active session logind answers with an empty id, not with an error.
        if (r < 0 || session.id.empty()) return std::nullopt;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // One GetAll instead of a Get for each property: the fields then come from a single answer.
    int r = sd_bus_call_method(bus, sdbus::kLogin, sessionPath.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
                               &error, &reply, "s", "org.freedesktop.login1.Session");
    sd_bus_error_free(&error);
    if (r < 0) return std::nullopt;
    bool haveUser = false;
    const auto readString = [&](std::string& into) {
        const char* value = nullptr;
        if (sd_bus_message_read(reply, "v", "s", &value) < 0 || !value) return false;
        into = value;
        return true;
    };
    // Properties are matched by name, so their order in the reply does not matter. A key that is
    // not wanted is left unread and reported with the same false as a failed read.
    const bool read = sdbus::readProperties(reply, [&](const std::string& key) {
        if (key == "Class") return readString(session.sessionClass);
        if (key == "Type") return readString(session.type);
        if (key == "Display") return readString(session.display);
        if (key == "Leader") {
            std::uint32_t leader = 0;
            if (sd_bus_message_read(reply, "v", "u", &leader) < 0) return false;
            session.leader = static_cast<pid_t>(leader);
            return true;
        }
        if (key == "User") {
            std::uint32_t uid = 0;
            const char* path = nullptr;
            if (sd_bus_message_read(reply, "v", "(uo)", &uid, &path) < 0) return false;
            session.uid = static_cast<uid_t>(uid);
            haveUser = true;
            return true;
        }
        return false;
    });
    sd_bus_message_unref(reply);
    // A uid left at its default of 0 would read as root's, so a reply without User is refused. The
    // other fields may stay empty.
    if (!read || !haveUser) return std::nullopt;
    return session;
}

}  // namespace tolvane::platform
