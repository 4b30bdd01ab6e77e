#include "Platform/linux/shared/SdBus.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <systemd/sd-bus.h>

#include <future>
#include <memory>

#include "common/IoLoop.h"
#include "common/testing/DBusDaemon.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform::sdbus {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPath = "/org/tolvane/Test";
constexpr const char* kInterface = "org.tolvane.Test";

// An owner as the backends keep one: a connection of its own, a loop, and
// the LoopBus serving the one on the other. Its "Go" signal lets go the one
// reference the test kept, so that the owner's last reference is the one the
// bus holds while it processes.
struct Owner {
    sd_bus* bus = nullptr;
    sd_bus_slot* match = nullptr;
    std::shared_ptr<Owner> outside;  // taken by "Go", on the loop
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    std::unique_ptr<LoopBus> served;  // on the loop
    std::unique_ptr<common::IoLoop> loop;
    ~Owner() {
        common::endLoop(loop);
        served.reset();
        if (match) sd_bus_slot_unref(match);
        if (bus) sd_bus_flush_close_unref(bus);
    }
    static int onGo(sd_bus_message*, void* data, sd_bus_error*) {
        auto gone = std::move(static_cast<Owner*>(data)->outside);
        return 0;
    }
};

struct LetGoCase {
    const char* name;
    bool beforeServing;  // the signal waits on the socket when the bus is first served
};

class LoopBusOwnerTest : public ::testing::TestWithParam<LetGoCase> {};

// The bus holds its owner while it processes, so a callback may drop the
// owner's last other reference: the owner then goes on its loop, and with it
// the bus it served and what that held, whether the bus was being served
// for the first time (inside its construction) or on a later wake.
TEST_P(LoopBusOwnerTest, AnOwnerLetGoOnItsLoopGoesWithItsBus) {
    auto daemon = common::testing::DBusDaemon::start();
    if (!daemon) GTEST_SKIP() << "no dbus-daemon";
    auto sender = open(Which::session, daemon->address());
    ASSERT_TRUE(sender.ok()) << sender.status().message();

    auto owner = std::make_shared<Owner>();
    auto opened = open(Which::session, daemon->address());
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    owner->bus = opened->release();
    ASSERT_GE(
        sd_bus_match_signal(owner->bus, &owner->match, nullptr, kPath, kInterface, "Go", &Owner::onGo, owner.get()), 0);
    const std::weak_ptr<int> ownerAlive = owner->alive;
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> busAlive = token;
    // From here on only the reference "Go" lets go keeps the owner.
    Owner* raw = owner.get();
    const std::weak_ptr<Owner> weak = owner;
    raw->outside = std::move(owner);

    const auto go = [&] {
        ASSERT_GE(sd_bus_emit_signal(sender->get(), kPath, kInterface, "Go", ""), 0);
        ASSERT_GE(sd_bus_flush(sender->get()), 0);
    };
    if (GetParam().beforeServing) {
        go();
        pollfd ready{sd_bus_get_fd(raw->bus), POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 5000), 1) << "the signal did not arrive";
    }
    raw->loop = std::make_unique<common::IoLoop>("test.bus");
    raw->loop->post([raw, weak, token = std::move(token)] {
        raw->served = std::make_unique<LoopBus>(*raw->loop, raw->bus, weak, [token](int) {});
    });
    if (!GetParam().beforeServing) {
        std::promise<void> served;
        raw->loop->post([&served] { served.set_value(); });
        ASSERT_EQ(served.get_future().wait_for(5s), std::future_status::ready);
        go();
    }

    EXPECT_TRUE(common::testing::waitFor([&] { return ownerAlive.expired(); }, 5000ms)) << "the owner stayed";
    EXPECT_TRUE(common::testing::waitFor([&] { return busAlive.expired(); }, 5000ms)) << "its bus stayed";
}

INSTANTIATE_TEST_SUITE_P(WhenLetGo, LoopBusOwnerTest,
                         ::testing::Values(LetGoCase{"WhileFirstServed", true}, LetGoCase{"OnALaterWake", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A call waited for says how it went: read, refused by the callee (with
// its error's name), its answer refused by the reader, or not answered in
// time by a callee that owns its name and never reads.
TEST(SdBusCall, SaysHowTheCallWent) {
    auto daemon = common::testing::DBusDaemon::start();
    if (!daemon) GTEST_SKIP() << "no dbus-daemon";
    auto caller = open(Which::session, daemon->address());
    ASSERT_TRUE(caller.ok()) << caller.status().message();
    auto silent = open(Which::session, daemon->address());
    ASSERT_TRUE(silent.ok()) << silent.status().message();
    ASSERT_GE(sd_bus_request_name(silent->get(), "org.tolvane.Silent", 0), 0);

    constexpr const char* kBus = "org.freedesktop.DBus";
    constexpr const char* kBusPath = "/org/freedesktop/DBus";
    struct Case {
        const char* what;
        const char* destination;
        const char* member;
        const char* argument;
        int readResult;  // what the reader answers
        int r;           // 0: answered and read
        const char* errorName;
    };
    const Case cases[] = {
        {"answered", kBus, "GetNameOwner", kBus, 0, 0, ""},
        {"refused by the callee", kBus, "GetNameOwner", "org.tolvane.Nobody", 0, -ENXIO,
         "org.freedesktop.DBus.Error.NameHasNoOwner"},
        {"refused by the reader", kBus, "GetNameOwner", kBus, -EBADMSG, -EBADMSG, ""},
        {"not answered in time", "org.tolvane.Silent", "Ping", nullptr, 0, -ETIMEDOUT, "org.freedesktop.DBus.Error.Timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string owner;
        const auto called = call(
            caller->get(), c.destination,
            c.argument ? kBusPath : "/", c.argument ? kBus : "org.freedesktop.DBus.Peer", c.member, 300ms,
            [&](sd_bus_message* m) { return c.argument ? sd_bus_message_append(m, "s", c.argument) : 0; },
            [&](sd_bus_message* reply) {
                const char* name = nullptr;
                if (sd_bus_message_read(reply, "s", &name) >= 0 && name) owner = name;
                return c.readResult;
            });
        EXPECT_EQ(called.r, c.r) << called.text;
        EXPECT_EQ(called.ok(), c.r == 0);
        EXPECT_EQ(called.errorName, c.errorName);
        EXPECT_EQ(called.text.empty(), c.r == 0) << called.text;
        if (c.r == 0) EXPECT_EQ(owner, kBus);
    }
}

}  // namespace
}  // namespace tolvane::platform::sdbus
