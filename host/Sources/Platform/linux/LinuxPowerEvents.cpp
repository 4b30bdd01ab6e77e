/*
 * Holds a logind delay lock and tells a handler when the computer is about to power off. start()
 * builds a new Impl on the caller's thread (connection, signal match, lock) and only then gives
 * the bus to the loop. From there onPrepare() runs on the loop, and the `done` it hands out may be
 * called from another thread, so the lock's descriptor and its generation are guarded by a mutex.
 * Shutting down goes the other way: the loop ends first, then the bus is closed.
 */
#include "Platform/linux/LinuxPowerEvents.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "Platform/linux/shared/SdBus.h"
#include "common/IoLoop.h"
#include "common/Log.h"
#include "common/TaskRunner.h"

namespace tolvane::platform {

namespace {

constexpr const char* kLinuxPowerEventsCategory = "power";

using sdbus::kLogin;
constexpr const char* kPath = sdbus::kLoginPath;
constexpr const char* kManager = sdbus::kLoginManager;

}  // namespace

struct LinuxPowerEvents::Impl {
    std::optional<std::string> address;
    // Owned, and used by one thread at a time: the one in start() until the loop takes over, and
    // the one in stop() after the loop has ended.
    sd_bus* bus = nullptr;
    sd_bus_slot* match = nullptr;
    Handler handler;
    // "power.events": serves the bus; ended first by stop().
    std::unique_ptr<common::IoLoop> loop;
    std::unique_ptr<sdbus::LoopBus> served;  // on the loop
    common::SequenceChecker onLoop{common::SequenceChecker::detached};  // the bus's signals come on the loop

    // Guards delayFd and generation, which the loop, a caller of `done` and holdingDelay() all
    // reach.
    mutable std::mutex lock;
    int delayFd = -1;       // the inhibitor lock while held
    std::uint64_t generation = 0;  // counts locks, so a late `done` cannot drop a newer one

    ~Impl() {
        common::endLoop(loop);
        served.reset();
        close();
    }

    // Can run twice, as stop() and then the destructor do: each member is reset once it is let go.
    // The match goes before the bus it belongs to.
    void close() {
        releaseDelay(std::nullopt);
        if (match) match = sd_bus_slot_unref(match);
        if (bus) bus = sd_bus_flush_close_unref(bus);
    }

    // Connects to the system bus; the bus's status when it cannot.
    common::Status open() {
        auto opened = sdbus::open(sdbus::Which::system, address);
        if (!opened.ok()) return opened.status();
        bus = std::move(*opened).release();
        return {};
    }

    // Takes a delay lock from logind; `unavailable` with logind's words when
    // it refuses.
    common::Status takeDelay() {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        // Blocks until logind answers.
        int r = sd_bus_call_method(bus, kLogin, kPath, kManager, "Inhibit", &error, &reply, "ssss", "shutdown", "Korvel",
                                   "Ending streaming sessions before the computer powers off", "delay");
        if (r < 0) {
            // The message is empty when no error text came back, so the errno's text stands in.
            // The status is built before the error that owns the text is freed.
            auto refused = common::Status::unavailable(error.message ? error.message : std::strerror(-r));
            sd_bus_error_free(&error);
            return refused;
        }
        int fd = -1;
        r = sd_bus_message_read(reply, "h", &fd);
        // The descriptor belongs to the reply and is closed with it, so it is duplicated before
        // the unref. The minimum of 3 keeps the copy off the standard streams.
        int own = r >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
        sd_bus_message_unref(reply);
        if (own < 0) return common::Status::unavailable("logind answered without a lock");
        std::lock_guard guard(lock);
        // The old lock is closed only once the new one is in hand, so there is no moment without a
        // lock; a refused request leaves the old one in place.
        if (delayFd >= 0) ::close(delayFd);
        delayFd = own;
        ++generation;
        return {};
    }

    // Lets go of the lock of `onlyGeneration` (any lock when none).
    void releaseDelay(std::optional<std::uint64_t> onlyGeneration) {
        std::lock_guard guard(lock);
        if (delayFd < 0) return;
        // Example: a power-off is announced under lock 1, then called off, which takes lock 2. A
        // late `done` still carries 1, differs from 2 and leaves the new lock alone.
        if (onlyGeneration && *onlyGeneration != generation) return;
        ::close(delayFd);
        delayFd = -1;
    }

    static int onPrepare(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<Impl*>(data);
        TOLVANE_CHECK_SEQUENCE(self->onLoop);
        // sd-bus writes a "b" as an int, so a bool must not be used here.
        int starting = 0;
        if (sd_bus_message_read(m, "b", &starting) < 0) return 0;
        if (!starting) {
            // Called off: be ready for the next one.
            if (const auto taken = self->takeDelay(); !taken.ok())
                Log::warn(kLinuxPowerEventsCategory, "couldn't take a new delay lock: " + taken.message());
            return 0;
        }
        Log::info(kLinuxPowerEventsCategory, "the computer is about to power off");
        std::uint64_t held = 0;
        {
            std::lock_guard guard(self->lock);
            held = self->generation;
        }
        // Shared because the handler may copy `done`: all copies use the same flag, so only the
        // first call lets go.
        auto once = std::make_shared<std::once_flag>();
        // The lock outlives nothing it refers to: `done` reaches the lock
        // through a weak handle.
        auto done = [once, release = common::bindWeak(self->weakSelf, [held](Impl* impl) {
                         impl->releaseDelay(held);
                     })]() mutable { std::call_once(*once, release); };
        if (self->handler) {
            self->handler(done);
        } else {
            // Without a handler nobody would call `done`, and the power-off would wait for
            // logind's time limit.
            done();
        }
        return 0;
    }

    std::weak_ptr<Impl> weakSelf;
};

// Starts with an idle Impl so that impl_ is never null: stop() and holdingDelay() use it without a
// check.
LinuxPowerEvents::LinuxPowerEvents(std::optional<std::string> busAddress) : impl_(std::make_shared<Impl>()) {
    impl_->address = std::move(busAddress);
    impl_->weakSelf = impl_;
}

LinuxPowerEvents::~LinuxPowerEvents() {
    stop();
}

// Each start gets its own Impl. When a step fails, the local one closes whatever it had opened,
// and impl_ stays the stopped one with its address, ready for another try.
common::Status LinuxPowerEvents::start(Handler willPowerOff) {
    stop();
    auto impl = std::make_shared<Impl>();
    impl->address = impl_->address;
    impl->weakSelf = impl;
    impl->handler = std::move(willPowerOff);
    if (const auto opened = impl->open(); !opened.ok()) {
        return Log::warned(kLinuxPowerEventsCategory,
                           common::Status::unavailable("can't hear the computer powering off: " + opened.text()));
    }
    // Registered before the lock is taken, so an announcement that comes right after the lock
    // waits in the connection until the loop serves it.
    int r = sd_bus_match_signal(impl->bus, &impl->match, kLogin, kPath, kManager, "PrepareForShutdown", &Impl::onPrepare,
                                impl.get());
    if (r < 0) {
        return Log::warned(kLinuxPowerEventsCategory,
                           common::Status::fromErrno("can't hear the computer powering off", -r));
    }
    if (const auto taken = impl->takeDelay(); !taken.ok()) {
        return Log::warned(kLinuxPowerEventsCategory, common::Status::unavailable(
                                                          "can't hear the computer powering off: logind: " +
                                                          taken.message()));
    }
    // Comes last because a sd-bus connection must not be used by two threads at once: this thread
    // is finished with it now.
    impl->loop = std::make_unique<common::IoLoop>("power.events");
    // The raw pointer is good for as long as the loop runs, since Impl's destructor ends the loop
    // before anything else.
    impl->loop->post([raw = impl.get()] {
        raw->served = std::make_unique<sdbus::LoopBus>(*raw->loop, raw->bus, raw->weakSelf, [](int error) {
            Log::warn(kLinuxPowerEventsCategory, std::string("lost the system bus: ") + std::strerror(-error));
        });
    });
    impl_ = impl;
    return {};
}

// Leaves the address in place, so start() can follow. A `done` called later finds no lock and does
// nothing.
void LinuxPowerEvents::stop() {
    auto& impl = *impl_;
    // Once the loop has ended nothing serves the bus any more.
    common::endLoop(impl.loop);
    impl.served.reset();
    impl.close();
}

bool LinuxPowerEvents::holdingDelay() const {
    std::lock_guard guard(impl_->lock);
    return impl_->delayFd >= 0;
}

}  // namespace tolvane::platform
