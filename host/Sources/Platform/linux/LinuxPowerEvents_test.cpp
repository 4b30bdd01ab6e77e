#include "Platform/linux/LinuxPowerEvents.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "Platform/sim/SimPowerEvents.h"
#include "common/testing/DBusDaemon.h"

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;

// logind's manager object on a private bus: Inhibit hands out the write end
// of a pipe and keeps the read end, so the test sees the lock let go (end of
// file) when the client closes its copy. Served on the test's thread only.
class StandInLogind {
public:
    struct Lock {
        std::string what, who, why, mode;
        int readEnd = -1;
    };

    // The address, the bus client mode and the passing of descriptors have to be set before
    // sd_bus_start(). Without the descriptors, Inhibit could not hand out its pipe. The name is
    // requested here too, so it is owned before a client connects.
    explicit StandInLogind(const std::string& address) {
        EXPECT_GE(sd_bus_new(&bus_), 0);
        sd_bus_set_address(bus_, address.c_str());
        sd_bus_set_bus_client(bus_, 1);
        sd_bus_negotiate_fds(bus_, 1);
        EXPECT_GE(sd_bus_start(bus_), 0);
        EXPECT_GE(sd_bus_request_name(bus_, "org.freedesktop.login1", 0), 0);
        // Static because sd-bus keeps a pointer to the table and does not copy it. `this` is
        // registered with it and comes back as `data` in inhibit().
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("Inhibit", "ssss", "h", &StandInLogind::inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_SIGNAL("PrepareForShutdown", "b", 0),
            SD_BUS_VTABLE_END};
        EXPECT_GE(sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                           vtable, this),
                  0);
    }
    ~StandInLogind() {
        for (auto& l : locks_) ::close(l.readEnd);
        sd_bus_flush_close_unref(bus_);
    }

    // Serves the bus until `done` holds or 10 s pass.
    bool serveUntil(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            // Handles everything that is waiting before the condition is checked again.
            while (sd_bus_process(bus_, nullptr) > 0) {
            }
            if (done()) return true;
            // Waits 20 ms at most (the value is in microseconds), because a condition such as a
            // ready future or a counter can change without any traffic on this bus.
            sd_bus_wait(bus_, 20000);
        }
        return true;
    }

    void announce(bool starting) {
        ASSERT_GE(sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                     "PrepareForShutdown", "b", starting ? 1 : 0),
                  0);
        // Sends the signal at once, without waiting for the next serveUntil().
        sd_bus_flush(bus_);
    }

    std::size_t lockCount() const { return locks_.size(); }
    const Lock& lock(std::size_t i) const { return locks_.at(i); }

    // Whether the client closed its end of lock `i` (waits up to `limit`).
    bool released(std::size_t i, std::chrono::milliseconds limit) const {
        // A limit of 0 ms only looks at the present state. Nobody writes to the pipe, so it
        // becomes readable only through end of file.
        pollfd p{locks_.at(i).readEnd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
        char c;
        return ::read(p.fd, &c, 1) == 0;
    }

private:
    static int inhibit(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<StandInLogind*>(data);
        const char *what, *who, *why, *mode;
        if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return -errno;
        // Stored before the reply goes out, so lockCount() can rise before the client has its
        // lock.
        self->locks_.push_back(Lock{what, who, why, mode, ends[0]});
        // The reply carries sd-bus's own duplicate. This copy is closed right after, or released()
        // would never see end of file.
        const int r = sd_bus_reply_method_return(m, "h", ends[1]);
        ::close(ends[1]);
        return r;
    }

    sd_bus* bus_ = nullptr;
    // Locks stay in the list after they are let go, so an index is the order of handing out: 0 for
    // start(), 1 for the one after the call-off.
    std::vector<Lock> locks_;
};

// Gives null with the reason recorded as a test failure, so callers still have to assert the
// result before using it.
std::unique_ptr<common::testing::DBusDaemon> privateBus() {
    std::string why;
    auto bus = common::testing::DBusDaemon::start(&why);
    if (!bus) ADD_FAILURE() << why;
    return bus;
}

TEST(LinuxPowerEvents, PowerOffCallsTheHandlerWhileHoldingTheDelayLock) {
    if (!common::testing::DBusDaemon::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    auto bus = privateBus();
    ASSERT_TRUE(bus);
    StandInLogind logind(bus->address());

    LinuxPowerEvents events(bus->address());
    std::mutex m;
    std::vector<std::function<void()>> dones;
    std::atomic<int> calls{0};
    // start() blocks until Inhibit is answered, and only this thread can answer it. Called
    // directly, it would wait for a reply that cannot come.
    auto started = std::async(std::launch::async, [&] {
        return events.start([&](std::function<void()> done) {
            std::lock_guard guard(m);
            dones.push_back(std::move(done));
            // Counted after the push, so once the test sees 1, dones.at(0) is there.
            ++calls;
        });
    });
    ASSERT_TRUE(logind.serveUntil([&] { return started.wait_for(0s) == std::future_status::ready; }));
    ASSERT_TRUE(started.get().ok());
    ASSERT_EQ(logind.lockCount(), 1u);
    EXPECT_EQ(logind.lock(0).what, "shutdown");
    EXPECT_EQ(logind.lock(0).mode, "delay");
    EXPECT_EQ(logind.lock(0).who, "Korvel");
    EXPECT_TRUE(events.holdingDelay());

    logind.announce(true);
    ASSERT_TRUE(logind.serveUntil([&] { return calls.load() == 1; }));
    // Until the handler is done, the power-off waits.
    EXPECT_FALSE(logind.released(0, 0ms));
    EXPECT_TRUE(events.holdingDelay());
    {
        std::lock_guard guard(m);
        // Called on the test's thread and not on the loop, which `done` has to allow.
        dones.at(0)();
        dones.at(0)();  // a second call changes nothing
    }
    EXPECT_TRUE(logind.released(0, 5000ms));
    EXPECT_FALSE(events.holdingDelay());

    // Called off: a new lock for the next time; stopping lets it go.
    logind.announce(false);
    ASSERT_TRUE(logind.serveUntil([&] { return logind.lockCount() == 2; }));
    ASSERT_TRUE(logind.serveUntil([&] { return events.holdingDelay(); }));
    events.stop();
    EXPECT_TRUE(logind.released(1, 5000ms));
    // The call-off took a new lock but did not call the handler.
    EXPECT_EQ(calls.load(), 1);
}

TEST(LinuxPowerEvents, WithoutLogindThereIsNothingToWatch) {
    if (!common::testing::DBusDaemon::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    auto bus = privateBus();
    ASSERT_TRUE(bus);
    LinuxPowerEvents events(bus->address());
    EXPECT_EQ(events.start([](std::function<void()> done) { done(); }).code(), common::StatusCode::unavailable);
    EXPECT_FALSE(events.holdingDelay());
    LinuxPowerEvents nowhere(std::string("unix:path=/nonexistent/bus"));
    EXPECT_FALSE(nowhere.start([](std::function<void()> done) { done(); }).ok());
}

// The simulated events keep the same contract: an announcement reaches only a started watcher, and
// a delay counts until `done` is called.
TEST(SimPowerEvents, AnnouncesToTheWatcherAndCountsDelays) {
    SimPowerEvents sim;
    EXPECT_FALSE(sim.announcePowerOff());
    std::function<void()> pending;
    ASSERT_TRUE(sim.start([&](std::function<void()> done) { pending = std::move(done); }).ok());
    EXPECT_TRUE(sim.announcePowerOff());
    EXPECT_EQ(sim.delaying(), 1);
    pending();
    // The second call must not count again: delaying() goes from 1 to 0 and stays there.
    pending();
    EXPECT_EQ(sim.delaying(), 0);
    sim.stop();
    EXPECT_FALSE(sim.announcePowerOff());
    sim.setAvailable(false);
    EXPECT_FALSE(sim.start([](std::function<void()>) {}).ok());
}

}  // namespace
}  // namespace tolvane::platform
