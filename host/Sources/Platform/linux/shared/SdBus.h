#pragma once
// Small helpers over sd-bus shared by the Linux backends that speak D-Bus:
// opening a bus (a given address, or the default system or session bus),
// owning it, asking whether a name has an owner, and turning a failed call
// into a text. Only backend sources include this header.

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/Status.h"
#include "common/IoLoop.h"
#include "common/SequenceChecker.h"

namespace tolvane::platform::sdbus {

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;

// logind's manager object.
inline constexpr const char* kLogin = "org.freedesktop.login1";
inline constexpr const char* kLoginPath = "/org/freedesktop/login1";
inline constexpr const char* kLoginManager = "org.freedesktop.login1.Manager";

enum class Which { system, session };

// Connects to `address` when given (as a bus client, passing descriptors),
// else to the default bus of `which`; why not when it cannot. A session bus
// without an address is joined through the connections set below, when set.
common::StatusOr<Bus> open(Which which, const std::optional<std::string>& address);

// From now on session buses are joined through connections `connect`
// makes (a connected socket, authenticated by the bus as whoever connected
// it): the login screen's engine, which runs as an account of its own, is
// handed the greeter's bus so, connected by root as the greeter's user. Set
// before any session bus is opened.
void joinSessionsThrough(std::function<common::StatusOr<int>()> connect);

// Whether `name` is owned on the bus now (never starts a service).
bool hasOwner(sd_bus* bus, const char* name);

// The text of a failed call: the error's message, else its name, else errno's text.
std::string errorText(const sd_bus_error& error, int r);

// How a method call waited for went: `r` negative when it failed (the call
// could not be made, the callee answered with an error, no answer came in
// time, or `read` refused the answer), with the error's name (empty when
// the bus gave none) and errorText's text.
struct Called {
    int r = 0;
    std::string errorName;
    std::string text;
    bool ok() const { return r >= 0; }
};
// Calls `member` of `interface` at `path` of `destination` on `bus` and
// waits at most `limit` for the answer: `append` adds the arguments, `read`
// reads the answer (a negative errno when it does not read).
Called call(sd_bus* bus, const char* destination, const char* path, const char* interface, const char* member,
            std::chrono::microseconds limit, const std::function<int(sd_bus_message*)>& append = {},
            const std::function<int(sd_bus_message*)>& read = {});

// Reads an a{sv} of `m`: `take(key)` reads the variant of the keys it knows
// (answering true); the others are skipped. False when `m` holds no a{sv}.
template <typename Take>
bool readProperties(sd_bus_message* m, Take take) {
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return false;
    int r = 0;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(m, "s", &key) < 0) return false;
        if (!take(std::string(key)) && sd_bus_message_skip(m, "v") < 0) return false;
        if (sd_bus_message_exit_container(m) < 0) return false;
    }
    return r >= 0 && sd_bus_message_exit_container(m) >= 0;
}

// Handles whatever the bus queued for us (signals nobody listens to), so the
// queue of a connection kept open between calls does not grow.
void drain(sd_bus* bus);

// Serves a bus connection on an I/O loop: whatever the connection has
// queued is handled (its signal and method callbacks run) whenever its
// descriptor is ready or its own timeout passes. Made and used on the loop;
// the bus and the loop are its owner's and outlive it. The owner is held
// while the bus is processed, so that a callback may let the last other
// reference to it go: it then goes (ending its loop) in a task of its own on
// the loop, once the processing, and the construction that started it, have
// returned. `lost` hears the error once the connection fails (it is
// served no more).
class LoopBus {
public:
    LoopBus(common::IoLoop& loop, sd_bus* bus, std::weak_ptr<void> owner, std::function<void(int error)> lost);
    LoopBus(const LoopBus&) = delete;
    LoopBus& operator=(const LoopBus&) = delete;

    // On the loop, after a message was queued outside the bus's own
    // callbacks (an asynchronous call): handles what is ready and waits for
    // the bus's descriptor and its next timeout (the call's) afresh.
    void wake() { process(); }

private:
    void process();

    common::IoLoop& loop_;
    sd_bus* bus_;
    std::weak_ptr<void> owner_;
    std::function<void(int)> lost_;
    common::IoLoop::Watch watch_;
    common::Timer timeout_;
    common::SequenceChecker sequence_;
};

}  // namespace tolvane::platform::sdbus
