/*
 * Opens D-Bus connections, makes single blocking calls on them, and serves a connection on an I/O
 * loop. A session bus without an address goes through the installed connector and openOn() when
 * one was set; other buses are opened by address or by sd-bus's defaults. The negative errno in r
 * is carried from step to step, so the first failure skips the rest and cleanup happens in one
 * place. LoopBus::process() handles what is queued, then sets the descriptor's events and the
 * timer for the next round.
 */
#include "Platform/linux/shared/SdBus.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/Descriptors.h"

namespace tolvane::platform::sdbus {

namespace {

std::function<common::StatusOr<int>()>& sessionConnector() {
    // Allocated once and not destroyed, so the connector stays usable while other statics are torn
    // down at exit.
    static auto* connect = new std::function<common::StatusOr<int>()>;
    return *connect;
}

// Takes over `fd`, a socket already connected to a bus, and greets the bus.
// The descriptor is closed whatever fails: it is the bus's once handed to it.
int openOn(int fd, sd_bus** out) {
    common::UniqueFd owned(fd);
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_fd(bus, owned.get(), owned.get());
    // The bus owns the descriptor once sd_bus_set_fd() has succeeded; without the release it would
    // be closed twice. Up to that point UniqueFd closes it.
    if (r >= 0) owned.release();
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_negotiate_fds(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
    const char* unique = nullptr;
    // Asking for the unique name waits for the bus's reply to the Hello call, so a socket nobody
    // serves is found out here rather than at the first real call.
    if (r >= 0) r = sd_bus_get_unique_name(bus, &unique);
    if (r >= 0) *out = bus;
    else if (bus) sd_bus_unref(bus);
    return r;
}

}  // namespace

void joinSessionsThrough(std::function<common::StatusOr<int>()> connect) {
    sessionConnector() = std::move(connect);
}

common::StatusOr<Bus> open(Which which, const std::optional<std::string>& address) {
    sd_bus* raw = nullptr;
    int r = 0;
    if (which == Which::session && !address && sessionConnector()) {
        auto fd = sessionConnector()();
        if (!fd.ok()) return fd.status();
        r = openOn(*fd, &raw);
        if (r < 0) return common::Status::fromErrno("the session bus handed over doesn't answer", -r);
        return Bus(raw);
    }
    if (address) {
        r = sd_bus_new(&raw);
        if (r >= 0) r = sd_bus_set_address(raw, address->c_str());
        if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
        if (r >= 0) r = sd_bus_negotiate_fds(raw, 1);
        if (r >= 0) r = sd_bus_start(raw);
    } else {
        r = which == Which::system ? sd_bus_open_system(&raw) : sd_bus_open_user(&raw);
    }
    // Owned before r is looked at, so that a half set up connection is released on the error path
    // as well.
    Bus bus(raw);
    if (r < 0) return common::Status::fromErrno(which == Which::system ? "no system bus" : "no session bus", -r);
    return bus;
}

bool hasOwner(sd_bus* bus, const char* name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "NameHasOwner", &error, &reply, "s", name);
    int owned = 0;
    // A call or a read that failed counts as no owner.
    if (r >= 0 && sd_bus_message_read(reply, "b", &owned) < 0) owned = 0;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return owned != 0;
}

std::string errorText(const sd_bus_error& error, int r) {
    if (error.message && *error.message) return error.message;
    if (error.name && *error.name) return error.name;
    return std::strerror(r < 0 ? -r : r);
}

Called call(sd_bus* bus, const char* destination, const char* path, const char* interface, const char* member,
            std::chrono::microseconds limit, const std::function<int(sd_bus_message*)>& append,
            const std::function<int(sd_bus_message*)>& read) {
    sd_bus_message* m = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_message_new_method_call(bus, &m, destination, path, interface, member);
    if (r >= 0 && append) r = append(m);
    if (r >= 0) r = sd_bus_call(bus, m, static_cast<std::uint64_t>(limit.count()), &error, &reply);
    // A refusal by read lands in r with error still unset, so errorName stays empty and the text
    // comes from errno.
    if (r >= 0 && read) r = read(reply);
    Called called;
    if (r < 0) {
        called.r = r;
        if (error.name) called.errorName = error.name;
        called.text = errorText(error, r);
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(m);
    return called;
}

void drain(sd_bus* bus) {
    while (sd_bus_process(bus, nullptr) > 0) {
    }
}

LoopBus::LoopBus(common::IoLoop& loop, sd_bus* bus, std::weak_ptr<void> owner, std::function<void(int)> lost)
    : loop_(loop), bus_(bus), owner_(std::move(owner)), lost_(std::move(lost)) {
    // Watched for no events at first; process() sets the real ones once sd-bus has said what it
    // waits for.
    watch_ = loop_.watch(sd_bus_get_fd(bus_), 0, [this](short) { process(); });
    process();
}

void LoopBus::process() {
    TOLVANE_CHECK_SEQUENCE(sequence_);
    // The owner is held while the bus is processed and let go in a task of
    // its own: should a callback have let its last other reference go, the
    // owner goes there, once nothing of this bus (this call, the constructor
    // that made it, the callback that called it) is under way any more.
    // (An owner already going elsewhere waits for the loop to end.)
    struct Hold {
        common::IoLoop& loop;
        std::shared_ptr<void> owner;
        ~Hold() {
            if (owner) loop.post([owner = std::move(owner)] {});
        }
    } hold{loop_, owner_.lock()};
    int r = 0;
    do {
        r = sd_bus_process(bus_, nullptr);
    } while (r > 0);
    if (r < 0) {
        // The watch and the timer go before lost_ is told, so that neither calls process() on the
        // failed connection again.
        watch_.reset();
        timeout_.cancel();
        if (lost_) lost_(r);
        return;
    }
    const int events = sd_bus_get_events(bus_);
    watch_.setEvents(static_cast<short>(events > 0 ? events : POLLIN));
    std::uint64_t due = 0;
    // The due time is absolute, in CLOCK_MONOTONIC microseconds, with UINT64_MAX for no timeout.
    // At 5,250,000 a due time of 5,400,000 gives a delay of 150,000; one already past gives 0,
    // where the unsigned subtraction would wrap.
    if (sd_bus_get_timeout(bus_, &due) > 0 && due != UINT64_MAX) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const std::uint64_t nowUsec = static_cast<std::uint64_t>(now.tv_sec) * 1000000u + now.tv_nsec / 1000;
        const auto delay = std::chrono::microseconds(due > nowUsec ? due - nowUsec : 0);
        timeout_ = loop_.postDelayed(delay, [this] { process(); });
    } else {
        timeout_.cancel();
    }
}

}  // namespace tolvane::platform::sdbus
