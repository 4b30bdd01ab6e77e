// Two real agents on 127.0.0.1 meeting through a small unsigned rendezvous
// and relay, driven by a manual clock.

#include <gtest/gtest.h>

#include <future>

#include "roamwise/internal/peer/testing/harness.h"

namespace roamwise::peer {
namespace {

using namespace std::chrono_literals;
using testing::LogSink;
using testing::MiniServer;
using testing::pumpUntil;
using testing::RawUDP;
using testing::waitFor;

// Runs a host agent named mac and a laptop agent against a MiniServer on loopback and checks the
// sessions they form: direct and relayed paths, probing pace, rekeying, goodbye, replacement and
// shutdown. SessionPair::start creates both agents, connect runs the laptop's Connect on a second
// thread while the test thread moves the shared manual clock, and macSide hands over the host's
// end as its session callback delivered it. Timers follow the manual clock but packets cross real
// sockets, so tests pump the clock for the first and use waitFor for the second. Anything that
// changes the server's candidates is set before start.
struct Collector {
    std::mutex mu;
    std::vector<std::string> got;
    // The view is copied into a string, so the test can look at a payload after the handler has
    // returned. The lock is needed because handlers run on the agent's read task while the test
    // thread polls size.
    std::function<void(ByteView)> fn() {
        return [this](ByteView b) {
            std::lock_guard lock(mu);
            got.emplace_back(b.begin(), b.end());
        };
    }
    std::size_t size() {
        std::lock_guard lock(mu);
        return got.size();
    }
    // Returns a copy, so no reference into the vector outlives the lock; an index past the end
    // throws.
    std::string at(std::size_t i) {
        std::lock_guard lock(mu);
        return got.at(i);
    }
};

class SessionPair : public ::testing::Test {
protected:
    // Either agent can be null when start stopped early. Closing here, before the members are
    // destroyed, ends both agents while the clock, scheduler and server they use still exist.
    void TearDown() override {
        if (laptop) laptop->Close();
        if (mac) mac->Close();
    }

    // The two key numbers are mirrored between the agents: mac gets 1 and 2, laptop gets 2 and 1,
    // so each one's PeerStatic is the public half of the other's Static.
    Config config(const std::string& token, std::uint8_t self, std::uint8_t other, LogSink& log) {
        Config c;
        c.Server = server.addrText();
        c.Token = token;
        c.Static = testing::testKey(self);
        const auto peer = testing::testKey(other);
        c.PeerStatic.assign(peer.Public.begin(), peer.Public.end());
        c.IPv4Only = true;
        // Port 0 lets the system pick a free port, which is why tests ask LocalAddr for the real
        // one.
        c.ListenAddr = "127.0.0.1:0";
        c.Logf = log.func();
        c.Clock = &clock;
        c.Scheduler = &scheduler;
        c.Interfaces = [] { return testing::oneInterface("127.0.0.1"); };
        return c;
    }

    // Must return void, since the ASSERT macros leave the function with a plain return. The tweak
    // is applied to both configs, so a changed setting holds on both sides.
    void start(const std::function<void(Config&)>& tweak = {}) {
        Config m = config("mac", 1, 2, macLog);
        Config l = config("laptop", 2, 1, lapLog);
        if (tweak) {
            tweak(m);
            tweak(l);
        }
        auto a = Agent::NewAgent(m);
        ASSERT_TRUE(a.ok()) << a.err;
        mac = a.value;
        // Registered before the laptop agent exists, so no session can arrive unseen. A later
        // session overwrites the earlier one.
        mac->OnSession([this](std::shared_ptr<Session> s) {
            std::lock_guard lock(mu);
            macSession = s;
        });
        auto b = Agent::NewAgent(l);
        ASSERT_TRUE(b.ok()) << b.err;
        laptop = b.value;
        ASSERT_TRUE(waitFor([&] { return !mac->Observed().empty(); }));
    }

    // Runs Connect on its own thread while the clock moves.
    Result<std::shared_ptr<Session>> connect(common::Duration limit = 10s, common::Duration step = 10ms) {
        auto ctx = gocompat::Context::Background();
        // Connect blocks until the session is up or fails, and its timers advance only when the
        // clock is pumped, so it cannot run on the thread that pumps. The reference captures hold
        // because fut.get() below waits for the thread to finish.
        auto fut = std::async(std::launch::async, [&] { return laptop->Connect(ctx, "mac"); });
        pumpUntil(clock, [&] { return fut.wait_for(0s) == std::future_status::ready; }, limit, step);
        // Past the limit nobody moves the clock any more, so the context is cancelled to let get()
        // return instead of hanging.
        if (fut.wait_for(0s) != std::future_status::ready) {
            ctx->cancel();
        }
        return fut.get();
    }

    // The host's callback can run after Connect has returned on the laptop, hence the wait. When
    // it times out the result is null, so callers check it first.
    std::shared_ptr<Session> macSide() {
        waitFor([&] {
            std::lock_guard lock(mu);
            return macSession != nullptr;
        });
        std::lock_guard lock(mu);
        return macSession;
    }

    common::ManualClock clock;
    // Built from clock, which therefore has to be declared above it.
    common::ManualScheduler scheduler{clock};
    MiniServer server;
    LogSink macLog, lapLog;
    std::shared_ptr<Agent> mac, laptop;
    std::mutex mu;
    std::shared_ptr<Session> macSession;
};

bool hasPrefix(LogSink& log, const std::string& prefix) { return log.count(prefix) > 0; }

// The age in the relay line, in milliseconds (-1 without one). The pump
// may move the clock while the introduction is still being handled, so the
// first tick can come a little after the session's start.
int relayAfterMs(LogSink& log) {
    const std::string prefix = "roamwise: no direct path after ", suffix = "ms, using the relay";
    for (const auto& l : log.lines()) {
        // The age is what remains between the two fixed parts: a line ending in "after 550ms,
        // using the relay" gives 550. The first matching line wins.
        if (l.starts_with(prefix) && l.ends_with(suffix))
            return std::stoi(l.substr(prefix.size(), l.size() - prefix.size() - suffix.size()));
    }
    return -1;
}

TEST_F(SessionPair, DirectPathCarriesPayloadsBothWaysAndPings) {
    start();
    auto s = connect();
    ASSERT_TRUE(s.ok()) << s.err;
    auto m = macSide();
    ASSERT_TRUE(m);
    EXPECT_EQ(s.value->Path().Kind, "direct");
    EXPECT_EQ(s.value->Path().Remote, mac->LocalAddr().String());
    EXPECT_TRUE(hasPrefix(lapLog, "roamwise: connected to host via direct in "));
    EXPECT_TRUE(hasPrefix(macLog, "roamwise: connected from laptop via direct in "));
    EXPECT_EQ(m->PeerDevice, "laptop");
    EXPECT_EQ(s.value->PeerDevice, "mac");

    Collector atMac, atLaptop;
    m->SetHandler(atMac.fn());
    s.value->SetHandler(atLaptop.fn());
    EXPECT_FALSE(s.value->Send(common::view("hello mac")));
    // Exactly 1422 bytes must pass; the 1423 bytes tried further down must be refused with an
    // error.
    const Bytes big(MaxPayload, 0x5a);
    EXPECT_FALSE(s.value->Send(big));
    ASSERT_TRUE(waitFor([&] { return atMac.size() == 2; }));
    EXPECT_EQ(atMac.at(0), "hello mac");
    EXPECT_EQ(atMac.at(1).size(), MaxPayload);
    EXPECT_FALSE(m->Send(common::view("hello laptop")));
    ASSERT_TRUE(waitFor([&] { return atLaptop.size() == 1; }));
    EXPECT_EQ(atLaptop.at(0), "hello laptop");

    const Bytes tooBig(MaxPayload + 1, 0);
    EXPECT_EQ(s.value->Send(tooBig).text(), "roamwise: payload 1423 > 1422");

    // Control payloads never reach the handler; a 9-byte payload that is
    // not a ping does.
    Bytes notPing(9, 0x01);
    EXPECT_FALSE(s.value->Send(notPing));
    ASSERT_TRUE(waitFor([&] { return atMac.size() == 3; }));

    // One ping a second, each answered.
    pumpUntil(clock, [&] { return s.value->RTT().Answered >= 3 && m->RTT().Answered >= 3; }, 5s);
    EXPECT_GE(s.value->RTT().Answered, 3);
    EXPECT_GE(s.value->RTT().Sent, s.value->RTT().Answered);
    EXPECT_TRUE(s.value->Alive(5s));
    // Still the greeting, the full-size payload and the 9-byte one: the pings answered meanwhile
    // did not reach the handler.
    EXPECT_EQ(atMac.size(), 3u);
    EXPECT_EQ(s.value->Rejected.load(), 0);
    EXPECT_EQ(m->Rejected.load(), 0);
}

TEST_F(SessionPair, RelayCarriesTheSessionWhenTheDirectPathIsBlocked) {
    // A bound socket that never answers. Both devices are given it as their only candidate, so no
    // probe gets a reply and the relay has to take over.
    RawUDP blackhole;
    server.candidates = [&](const std::string&) { return std::vector<std::string>{blackhole.addr().String()}; };
    start();
    auto s = connect();
    ASSERT_TRUE(s.ok()) << s.err;
    auto m = macSide();
    ASSERT_TRUE(m);
    EXPECT_EQ(s.value->Path().Kind, "relay");
    EXPECT_EQ(s.value->Path().Remote, server.addrText());
    EXPECT_EQ(m->Path().Kind, "relay");
    const int after = relayAfterMs(lapLog);
    // The lower bound is the 500 ms a direct path gets; the other 200 ms leave room for the tick
    // and for clock steps taken during the introduction.
    EXPECT_GE(after, 500);
    EXPECT_LE(after, 700);
    EXPECT_TRUE(hasPrefix(lapLog, "roamwise: connected to host via relay in "));
    // Both allocated with the cookie exchange: two Allocates each at least.
    EXPECT_GE(server.allocations.load(), 4);

    Collector atMac;
    m->SetHandler(atMac.fn());
    // Read after connecting, because the handshake already went through the relay and raised the
    // count.
    const int before = server.relayed.load();
    EXPECT_FALSE(s.value->Send(common::view("via relay")));
    ASSERT_TRUE(waitFor([&] { return atMac.size() == 1; }));
    EXPECT_GT(server.relayed.load(), before);

    // A relayed data packet played again is refused and counted.
    const auto rejected = m->Rejected.load();
    // The clock is not pumped here, so no timed packet follows the payload and it is still the
    // last one relayed.
    server.replayLast();
    ASSERT_TRUE(waitFor([&] { return m->Rejected.load() == rejected + 1; }));
    EXPECT_EQ(atMac.size(), 1u);
}

TEST_F(SessionPair, NoDirectAsksTheRelayAtOnceAndNeverProbes) {
    RawUDP candidate;
    server.candidates = [&](const std::string&) { return std::vector<std::string>{candidate.addr().String()}; };
    start([](Config& c) { c.NoDirect = true; });
    auto s = connect();
    ASSERT_TRUE(s.ok()) << s.err;
    EXPECT_EQ(s.value->Path().Kind, "relay");
    // At the first tick, well before the 500 ms a direct path gets.
    const int after = relayAfterMs(lapLog);
    EXPECT_GE(after, 50);
    EXPECT_LE(after, 200);
    // A probe sent earlier would still be queued on this socket, so an empty read covers the whole
    // connect.
    EXPECT_FALSE(candidate.recv(50ms));
}

TEST_F(SessionPair, ProbesEveryTenthOfASecondForThreeSecondsThenEveryTwo) {
    RawUDP candidate, other;
    server.candidates = [&](const std::string& device) {
        // Only mac's candidate is the counted socket; the host's own probes go to the other one
        // and do not disturb the figures.
        return std::vector<std::string>{device == "mac" ? candidate.addr().String() : other.addr().String()};
    };
    start();
    auto ctx = gocompat::Context::Background();
    auto fut = std::async(std::launch::async, [&] { return laptop->Connect(ctx, "mac"); });
    auto probesUntil = [&](common::Duration upTo) {
        int n = 0;
        // The condition is never true, so the clock moves by the full span. The loop after it
        // drains the socket until 30 ms of real time pass without a packet.
        pumpUntil(clock, [] { return false; }, upTo, 10ms);
        while (auto d = candidate.recv(30ms))
            if (!d->data.empty() && d->data[0] == PktProbe) ++n;
        return n;
    };
    // Waits without moving the clock, so the first three seconds are counted from the session's
    // start.
    ASSERT_TRUE(waitFor([&] { return !laptop->Sessions().empty(); }));
    EXPECT_EQ(probesUntil(3s), 30);   // ticks at 50 ms, 150 ms, ... 2950 ms
    EXPECT_EQ(probesUntil(4s), 2);    // then 4950 ms and 6950 ms
    ctx->cancel();
    auto r = fut.get();
    // The relay took over; probing went on at the slow pace meanwhile.
    EXPECT_TRUE(r.ok() || r.err == gocompat::Canceled);
}

TEST_F(SessionPair, RekeysOnScheduleAndKeepsCarryingData) {
    start([](Config& c) { c.RekeyAfter = 5s; });
    auto s = connect();
    ASSERT_TRUE(s.ok()) << s.err;
    auto m = macSide();
    ASSERT_TRUE(m);
    // Stops as soon as both sides have counted one rekey, before another five seconds could bring
    // a second.
    pumpUntil(clock, [&] { return s.value->Path().Rekeys == 1 && m->Path().Rekeys == 1; }, 7s);
    EXPECT_EQ(s.value->Path().Rekeys, 1);
    EXPECT_EQ(m->Path().Rekeys, 1);
    EXPECT_EQ(lapLog.count("roamwise: session " + common::hex(ByteView(s.value->ID().data(), 4)) +
                           "\u2026 rekeyed (1)"),
              1u);
    Collector atMac, atLaptop;
    m->SetHandler(atMac.fn());
    s.value->SetHandler(atLaptop.fn());
    EXPECT_FALSE(s.value->Send(common::view("after rekey")));
    EXPECT_FALSE(m->Send(common::view("after rekey too")));
    ASSERT_TRUE(waitFor([&] { return atMac.size() == 1 && atLaptop.size() == 1; }));
    // Zero on both sides shows that no packet was refused while the keys changed over.
    EXPECT_EQ(s.value->Rejected.load() + m->Rejected.load(), 0);
}

TEST_F(SessionPair, GoodbyeEndsTheOtherSideOnce) {
    start();
    auto s = connect();
    ASSERT_TRUE(s.ok()) << s.err;
    auto m = macSide();
    ASSERT_TRUE(m);
    s.value->Goodbye();
    EXPECT_TRUE(s.value->Done().raised());
    ASSERT_TRUE(m->Done().waitFor(3s));
    const std::string line = "roamwise: session " + common::hex(ByteView(m->ID().data(), 4)) +
                             "\u2026 ended by the other device";
    ASSERT_TRUE(waitFor([&] { return macLog.has(line); }));
    // Goodbye sends three payloads; the real-time pause lets the later ones arrive, so a repeated
    // log line would show in the count.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(macLog.count(line), 1u);
    EXPECT_TRUE(mac->Sessions().empty());
    EXPECT_TRUE(laptop->Sessions().empty());
}

TEST_F(SessionPair, NewerSessionReplacesTheOlderOneOfTheSameLaptop) {
    start();
    auto first = connect();
    ASSERT_TRUE(first.ok()) << first.err;
    auto m1 = macSide();
    {
        std::lock_guard lock(mu);
        // Cleared so that the next macSide waits for the second session instead of returning the
        // first again.
        macSession.reset();
    }
    auto second = connect();
    ASSERT_TRUE(second.ok()) << second.err;
    auto m2 = macSide();
    ASSERT_TRUE(m1 && m2);
    EXPECT_NE(m1, m2);
    EXPECT_TRUE(m1->Done().waitFor(3s));
    EXPECT_TRUE(first.value->Done().waitFor(3s));
    EXPECT_TRUE(waitFor([&] { return mac->Sessions().size() == 1 && laptop->Sessions().size() == 1; }));
}

// The host's callback for a new session runs on a task of its own: closing
// the agent waits for a call under way, and none starts after it, so what
// the callback captured may go once Close returns.
TEST_F(SessionPair, CloseWaitsForASessionCallbackUnderWayAndNoneStartsAfter) {
    start();
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    mac->OnSession([&, released](std::shared_ptr<Session>) {
        // Only the first call may set the promise, as setting it twice throws.
        if (++calls == 1) entered.set_value();
        released.wait();
    });
    auto s = connect();
    ASSERT_TRUE(s.ok()) << s.err;
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

    auto closing = std::async(std::launch::async, [&] { mac->Close(); });
    // A timeout is the wanted result here: the callback is still held at released.wait(), so Close
    // must not have returned.
    EXPECT_EQ(closing.wait_for(200ms), std::future_status::timeout) << "Close returned during the call";
    release.set_value();
    EXPECT_EQ(closing.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(SessionPair, SessionWithoutHandshakeIsDroppedAfterThirtySeconds) {
    RawUDP blackhole;
    server.candidates = [&](const std::string&) { return std::vector<std::string>{blackhole.addr().String()}; };
    // With the candidates silent and the relay dropping traffic, no handshake packet gets through
    // on either path.
    server.dropRelay = true;
    start();
    // The 40 s limit lies beyond the 30 s drop, so Connect fails through the session's end and not
    // through the helper's cancel.
    auto s = connect(40s, 50ms);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.err.text(), "roamwise: session ended before it was established");
    EXPECT_EQ(lapLog.count("roamwise: session "), 1u);
    EXPECT_TRUE(laptop->Sessions().empty());
    const auto lines = lapLog.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.ends_with("\u2026 never finished its handshake; dropped");
    }));
}

}  // namespace
}  // namespace roamwise::peer
