/*
 * Records a monitor, or a new virtual one, through a screen-cast session of Mutter's and hands out
 * the PipeWire node that carries the picture. Both factories run the same open(), which blocks
 * until the node is announced, the session closes or a time limit passes. The signal handlers
 * write their news into Impl and run only while the bus is processed: in open(), in closed(), or
 * on a loop after whenClosed(). Destroying the cast stops a session that Mutter has not closed
 * itself.
 */
#include "Platform/linux/mutter/MutterCast.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstring>

#include "Platform/linux/mutter/MutterRemoteDesktop.h"
#include "Platform/linux/shared/SdBus.h"

namespace tolvane::platform {

using namespace mutter;

namespace {

constexpr std::uint32_t kCursorHidden = 0;
constexpr std::uint32_t kCursorEmbedded = 1;
constexpr auto kNodeLimit = std::chrono::seconds(5);

std::string describe(const sd_bus_error& error, int r) {
    return error.message ? error.message : std::strerror(-r);
}

}  // namespace

struct MutterCast::Impl {
    sdbus::Bus bus;
    std::string session;  // the screen-cast session's object path
    sd_bus_slot* added = nullptr;
    sd_bus_slot* closedSlot = nullptr;
    std::uint32_t node = 0;
    bool gotNode = false;
    bool closed = false;
    // Once watched: the bus served on the stream's loop, and who hears the
    // close.
    std::unique_ptr<sdbus::LoopBus> served;
    std::function<void()> tell;

    // The loop stops serving the bus before the blocking Stop call uses the same connection. An
    // empty session means CreateSession did not succeed, so there is nothing to stop. The slots go
    // here, while the bus member still exists.
    ~Impl() {
        served.reset();
        if (bus && !session.empty() && !closed) {
            sd_bus_call_method(bus.get(), kScreenCast, session.c_str(), kScreenCastSession, "Stop", nullptr, nullptr,
                               "");
        }
        for (auto* slot : {added, closedSlot}) {
            if (slot) sd_bus_slot_unref(slot);
        }
    }

    static int onAdded(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<Impl*>(data);
        if (sd_bus_message_read(m, "u", &self->node) >= 0) self->gotNode = true;
        return 0;
    }
    static int onClosed(sd_bus_message*, void* data, sd_bus_error*) {
        auto* self = static_cast<Impl*>(data);
        self->closed = true;
        // The function leaves the field before it runs, so a second Closed finds nothing to call,
        // and the local keeps it alive during the call.
        if (auto tell = std::exchange(self->tell, nullptr)) tell();
        return 0;
    }

    // Opens the sessions and records a monitor (or a virtual one when
    // `connector` is empty); a failure when Mutter refuses.
    common::Status open(const std::optional<std::string>& address, const std::string& connector, bool cursor) {
        auto opened = sdbus::open(sdbus::Which::session, address);
        if (!opened.ok()) return opened.status();
        bus = std::move(*opened);
        sd_bus* b = bus.get();
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        auto fail = [&](const std::string& what, int r) {
            auto status = common::Status::failed(what + ": " + describe(error, r));
            sd_bus_error_free(&error);
            if (reply) reply = sd_bus_message_unref(reply);
            return status;
        };
        const char* path = nullptr;
        int r = sd_bus_call_method(b, kScreenCast, kScreenCastPath, kScreenCast, "CreateSession", &error, &reply,
                                   "a{sv}", 0);
        if (r < 0 || sd_bus_message_read(reply, "o", &path) < 0) return fail("Mutter made no screen-cast session", r);
        // The path points into the reply, so it is copied before the reply is released. From here
        // on, a failure in open() makes the destructor send Stop.
        session = path;
        reply = sd_bus_message_unref(reply);
        const std::uint32_t cursorMode = cursor ? kCursorEmbedded : kCursorHidden;
        if (connector.empty()) {
            r = sd_bus_call_method(b, kScreenCast, session.c_str(), kScreenCastSession, "RecordVirtual", &error, &reply,
                                   "a{sv}", 1, "cursor-mode", "u", cursorMode);
        } else {
            r = sd_bus_call_method(b, kScreenCast, session.c_str(), kScreenCastSession, "RecordMonitor", &error,
                                   &reply, "sa{sv}", connector.c_str(), 1, "cursor-mode", "u", cursorMode);
        }
        if (r < 0 || sd_bus_message_read(reply, "o", &path) < 0)
            return fail("Mutter refused to record " + (connector.empty() ? "a virtual monitor" : connector), r);
        const std::string stream = path;
        reply = sd_bus_message_unref(reply);
        // Both matches stand before Start, since Mutter may announce the stream as soon as it
        // starts and an unmatched signal would be missed.
        r = sd_bus_match_signal(b, &added, kScreenCast, stream.c_str(), kScreenCastStream, "PipeWireStreamAdded",
                                &onAdded, this);
        if (r >= 0)
            r = sd_bus_match_signal(b, &closedSlot, kScreenCast, session.c_str(), kScreenCastSession, "Closed",
                                    &onClosed, this);
        if (r < 0) return fail("couldn't listen to Mutter's screen cast", r);
        r = sd_bus_call_method(b, kScreenCast, session.c_str(), kScreenCastSession, "Start", &error, nullptr, "");
        if (r < 0) return fail("Mutter did not start the screen cast", r);
        const auto end = std::chrono::steady_clock::now() + kNodeLimit;
        // sd_bus_process is positive after handling something, and the loop goes round at once. On
        // 0 it sleeps for up to 100000 microseconds, a tenth of a second, then checks the flags
        // and the clock again.
        while (!gotNode && !closed && std::chrono::steady_clock::now() < end) {
            r = sd_bus_process(b, nullptr);
            if (r < 0) return fail("lost the session bus", r);
            if (r == 0) sd_bus_wait(b, 100000);
        }
        if (!gotNode) {
            return closed ? common::Status::unavailable("Mutter closed the screen cast at once")
                          : common::Status::timedOut("Mutter named no PipeWire stream");
        }
        return {};
    }
};

common::StatusOr<std::unique_ptr<MutterCast>> MutterCast::recordMonitor(const std::optional<std::string>& busAddress,
                                                                        const std::string& connector, bool cursor) {
    // open() takes an empty connector as the wish for a virtual monitor, so it has to be turned
    // away here.
    if (connector.empty()) return common::Status::invalidArgument("no monitor to record");
    std::unique_ptr<MutterCast> cast(new MutterCast());
    cast->impl_ = std::make_unique<Impl>();
    if (common::Status opened = cast->impl_->open(busAddress, connector, cursor); !opened.ok()) return opened;
    return cast;
}

common::StatusOr<std::unique_ptr<MutterCast>> MutterCast::recordVirtual(const std::optional<std::string>& busAddress,
                                                                        bool cursor) {
    std::unique_ptr<MutterCast> cast(new MutterCast());
    cast->impl_ = std::make_unique<Impl>();
    if (common::Status opened = cast->impl_->open(busAddress, "", cursor); !opened.ok()) return opened;
    return cast;
}

MutterCast::~MutterCast() = default;

std::uint32_t MutterCast::nodeId() const {
    return impl_->node;
}

void MutterCast::whenClosed(common::IoLoop& loop, std::function<void()> closed) {
    // Closed was handled earlier and will not be handled again, so the caller hears of it at once,
    // on its own thread.
    if (impl_->closed) {
        if (closed) closed();
        return;
    }
    // Stored before the loop serves the bus, because Closed may be handled there straight away.
    impl_->tell = std::move(closed);
    // A bus that breaks tells nothing: the cast's PipeWire node goes with
    // Mutter, which ends the picture.
    impl_->served = std::make_unique<sdbus::LoopBus>(loop, impl_->bus.get(), std::weak_ptr<void>(), [](int) {});
}

bool MutterCast::closed() {
    // Handles what is queued without waiting, until onClosed sets the flag, nothing is left (0) or
    // the bus fails (negative). A failed bus alone therefore does not count as closed.
    while (!impl_->closed && sd_bus_process(impl_->bus.get(), nullptr) > 0) {
    }
    return impl_->closed;
}

}  // namespace tolvane::platform
