// The agent against raw sockets playing the rendezvous service.

#include <gtest/gtest.h>

#include <future>

#include "roamwise/internal/peer/enroll.h"
#include "roamwise/internal/peer/testing/harness.h"
#include "roamwise/internal/token/token.h"

namespace roamwise::peer {
namespace {

using namespace std::chrono_literals;
using testing::Datagram;
using testing::LogSink;
using testing::pumpUntil;
using testing::RawUDP;
using testing::waitFor;

// Copies the bytes into a string, so that a JSON body can be compared with a literal: a changed
// member order or an extra member then fails the test too.
std::string text(ByteView b) { return std::string(b.begin(), b.end()); }

// A failed parse is recorded but doesn't end the test; the caller then gets the record as far as
// it was filled.
template <class T>
T decode(ByteView body) {
    T out;
    EXPECT_FALSE(wire::Unmarshal(body, out));
    return out;
}

// Timers here run on a manual clock while datagrams go through real loopback sockets and the
// agent's own read thread. Tests therefore use clock.advance to make something due, and real waits
// or sleeps to let a datagram arrive.
class AgentTest : public ::testing::Test {
protected:
    // Runs before the members go, so the agent is closed while the clock, scheduler and log that
    // its config refers to still exist. The pointer is null when NewAgent failed.
    void TearDown() override {
        if (agent) agent->Close();
    }

    Config config() {
        Config c;
        c.Server = srv.addr().String();
        c.Token = "tok";
        c.Static = testing::testKey(1);
        const auto other = testing::testKey(2);
        c.PeerStatic.assign(other.Public.begin(), other.Public.end());
        c.IPv4Only = true;
        c.ListenAddr = "127.0.0.1:0";
        c.Logf = log.func();
        c.Clock = &clock;
        c.Scheduler = &scheduler;
        c.Interfaces = [] { return testing::oneInterface("127.0.0.1"); };
        return c;
    }

    // Stores the agent in the member instead of returning it, because ASSERT_TRUE can only be used
    // in a function that returns void.
    void start(Config c) {
        auto a = Agent::NewAgent(std::move(c));
        ASSERT_TRUE(a.ok()) << a.err;
        agent = a.value;
    }

    // The sending socket is a parameter because the agent judges an answer by its source address:
    // the same record counts from a configured server and is dropped from a stranger.
    template <class Record>
    void sendUnsigned(RawUDP& from, std::uint8_t type, const Record& r) {
        from.send(wire::encodeJSON(type, r, wire::MagicRendezvous).value, agent->LocalAddr());
    }

    wire::Peer intro(const std::string& session, bool initiator, const std::string& device = "laptop") {
        return wire::Peer{session, device, initiator, {"127.0.0.1:9"}, "", "ticket", "", "", {}};
    }

    // The order matters: the scheduler keeps to this clock and so comes after it, and the agent
    // comes last so that its reference is dropped first.
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    RawUDP srv;
    LogSink log;
    std::shared_ptr<Agent> agent;
};

// Until an answer comes, both servers must see the same registration; afterwards only the
// answering one may, even though it isn't the first configured.
TEST_F(AgentTest, RegistersWithEveryServerUntilOneAnswersThenWithThatOne) {
    RawUDP other, stranger;
    Config c = config();
    c.Servers = {other.addr().String()};
    start(c);
    const std::string local = "127.0.0.1:" + std::to_string(agent->LocalAddr().port);
    for (RawUDP* s : {&srv, &other}) {
        auto reg = s->recvType(wire::TypeRegister);
        ASSERT_TRUE(reg);
        EXPECT_EQ(text(reg->body()), R"({"token":"tok","local":[")" + local + R"("]})");
    }
    // An answer from an address that is no server is dropped.
    sendUnsigned(stranger, wire::TypeRegistered, wire::Registered{"1.2.3.4:5", {}});
    // That nothing happens can't be waited for, so a fixed real pause gives the read thread time
    // to handle the datagram before the state is checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(agent->Observed(), "");
    EXPECT_EQ(agent->Server(), srv.addr());  // the first configured one while none answered

    sendUnsigned(other, wire::TypeRegistered, wire::Registered{"198.51.100.7:4000", {}});
    auto ctx = gocompat::Context::Background();
    EXPECT_FALSE(agent->WaitRegistered(ctx));
    EXPECT_EQ(agent->Observed(), "198.51.100.7:4000");
    EXPECT_EQ(agent->Server(), other.addr());
    ASSERT_TRUE(waitFor([&] { return log.has("roamwise: using server " + other.addr().String()); }));

    // Throws away registrations already queued, so that what arrives next can only come from the
    // clock step below.
    srv.drain();
    other.drain();
    clock.advance(500ms);  // the pass that was due: to the answering server only
    EXPECT_TRUE(other.recvType(wire::TypeRegister, 500ms));
    EXPECT_FALSE(srv.recv(50ms));
    // A healthy agent registers every 15 s.
    sendUnsigned(other, wire::TypeRegistered, wire::Registered{"198.51.100.7:4000", {}});
    // The answer must be taken in before time moves, or the agent would not count as healthy. Then
    // 14 s bring no registration, and the 15th second brings one.
    std::this_thread::sleep_for(20ms);
    clock.advance(14s);
    EXPECT_FALSE(other.recv(50ms));
    clock.advance(1s);
    EXPECT_TRUE(other.recvType(wire::TypeRegister, 500ms));
    EXPECT_FALSE(srv.recv(50ms));
}

// The token is never sent when signing is on: the request carries the key's Body in TB, a time and
// a nonce, and is signed with a key both sides derive from the token.
TEST_F(AgentTest, SignedRequestsAnswersAndTheServerClock) {
    const Bytes secret(32, 7);
    const std::string tok = token::sign(secret, token::Device{"acct_1", "dev_1", "host", 1900000000}).value;
    const auto key = token::UDPKeyFromToken(tok).value;
    Config c = config();
    c.Token = tok;
    c.UDPAuth = true;
    start(c);
    // The manual clock stands still between advances, so the times in requests can be compared
    // exactly, without a tolerance.
    const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   clock.wallNow().time_since_epoch()).count();

    // Byte 4 of the datagram holds the type, with SignedBit set on top of it. A datagram that
    // doesn't open yields an empty record, so the test reports the failure and goes on.
    auto openReg = [&](const Datagram& d) {
        auto body = wire::OpenSigned(d.data, {ByteView(key.Key)});
        EXPECT_TRUE(body);
        EXPECT_EQ(d.data[4], wire::TypeRegister | wire::SignedBit);
        return body ? decode<wire::Register>(*body) : wire::Register{};
    };
    auto answer = [&](std::uint8_t type, const auto& rec) {
        srv.send(wire::EncodeSigned(type, rec, key.Key, wire::MagicRendezvous).value, agent->LocalAddr());
    };
    auto reg = srv.recvType(wire::TypeRegister);
    ASSERT_TRUE(reg);
    const auto r1 = openReg(*reg);
    EXPECT_EQ(r1.Token, "");
    EXPECT_EQ(r1.auth.TB, key.Body);
    EXPECT_EQ(r1.auth.TS, nowMs);
    EXPECT_EQ(r1.auth.N.size(), 16u);
    EXPECT_EQ(text(reg->body()).find("\"token\""), std::string::npos);

    // An unsigned answer is dropped while signing is on.
    sendUnsigned(srv, wire::TypeRegistered, wire::Registered{"9.9.9.9:9", {}});
    // Echoes the request's nonce with a server time 5000 ms ahead of the local clock, which gives
    // the 5 s offset checked below. The unsigned answer went out first, so its address would have
    // shown up before this one.
    answer(wire::TypeRegistered + 0, wire::Registered{"1.1.1.1:1", {nowMs + 5000, r1.auth.N}});
    ASSERT_TRUE(waitFor([&] { return agent->Observed() == "1.1.1.1:1"; }));
    EXPECT_EQ(agent->ClockOffset(), Duration(5s));
    // Each nonce is answered once.
    answer(wire::TypeRegistered, wire::Registered{"2.2.2.2:2", {nowMs, r1.auth.N}});

    // A nonce answered 31 s after it was sent is stale.
    srv.drain();
    clock.advance(500ms);
    auto reg2 = srv.recvType(wire::TypeRegister);
    ASSERT_TRUE(reg2);
    const auto r2 = openReg(*reg2);
    // Had the repeated answer counted, its server time of nowMs would have replaced the offset;
    // the expected value, nowMs + 5500, shows that the 5 s still stand.
    EXPECT_EQ(r2.auth.TS, nowMs + 500 + 5000);  // local clock plus the offset
    clock.advance(31s);
    answer(wire::TypeRegistered, wire::Registered{"3.3.3.3:3", {nowMs, r2.auth.N}});
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(agent->Observed(), "1.1.1.1:1");

    // "clock": the offset is learned again, and the next request goes by it
    // even though that is lower than before.
    srv.drain();
    clock.advance(15s);
    auto reg3 = srv.recvType(wire::TypeRegister);
    ASSERT_TRUE(reg3);
    const auto r3 = openReg(*reg3);
    const std::int64_t wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  clock.wallNow().time_since_epoch()).count();
    // The server time is 60 s behind the local clock, so the offset goes from +5 s to -60 s. A
    // refusal must echo a live nonce just as a success does.
    answer(wire::TypeError, wire::Error{"clock", "the request's time is off; carry on from this one",
                                        {wall - 60'000, r3.auth.N}});
    ASSERT_TRUE(waitFor([&] {
        return log.has("roamwise: the server refused this agent's request time; offset -1m0s, was 5s");
    }));
    EXPECT_EQ(agent->ClockOffset(), Duration(-60s));
    srv.drain();
    clock.advance(1s);
    std::optional<Datagram> reg4;
    // Steps a second at a time, 16 s at most with the step above, which covers the 15 s interval
    // without the test having to know when the next pass is due.
    for (int i = 0; i < 15 && !reg4; ++i) {
        clock.advance(1s);
        reg4 = srv.recvType(wire::TypeRegister, 100ms);
    }
    ASSERT_TRUE(reg4);
    const std::int64_t later = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   clock.wallNow().time_since_epoch()).count();
    const auto ts4 = openReg(*reg4).auth.TS;
    // The clock moved at most 16 s while the offset fell by 65 s, so the new time must be lower.
    // The bounds below allow 2 s, since the request may have left one step before the one in which
    // it was received.
    EXPECT_LT(ts4, r3.auth.TS);
    EXPECT_LE(ts4, later - 60'000);
    EXPECT_GT(ts4, later - 60'000 - 2'000);
}

// An introduction must name the nonce of a registration this agent sent. The test varies one thing
// at a time: the age of that nonce, whether the session was seen before, and whether the nonce was
// sent at all.
TEST_F(AgentTest, MacTakesAnIntroductionOnceAndOnlyForARecentRegistration) {
    const Bytes secret(32, 9);
    const std::string tok = token::sign(secret, token::Device{"acct_1", "dev_1", "host", 1900000000}).value;
    const auto key = token::UDPKeyFromToken(tok).value;
    Config c = config();
    c.Token = tok;
    c.UDPAuth = true;
    start(c);
    auto nonceOf = [&](const Datagram& d) {
        return decode<wire::Register>(*wire::OpenSigned(d.data, {ByteView(key.Key)})).auth.N;
    };
    // The server answers every registration, as a healthy one does.
    std::mutex mu;
    // Keeps the nonce of the first registration only; mu guards it because the answering thread
    // writes it and the test reads it.
    std::string old;
    std::atomic<bool> stop{false};
    std::thread answerer([&] {
        while (!stop) {
            // The short timeout lets the loop look at stop again even when no registration comes.
            auto reg = srv.recvType(wire::TypeRegister, 20ms);
            if (!reg) continue;
            const std::string n = nonceOf(*reg);
            {
                std::lock_guard lock(mu);
                if (old.empty()) old = n;
            }
            srv.send(wire::EncodeSigned(wire::TypeRegistered, wire::Registered{"1.1.1.1:1", {1, n}}, key.Key,
                                        wire::MagicRendezvous).value,
                     reg->from);
        }
    });
    // Ends the thread on every way out of the test, including a failed ASSERT, since destroying a
    // joinable std::thread terminates the program. stop is set before the join, or the join would
    // wait forever. Being declared last, it goes before the variables the thread uses.
    struct Join {
        std::atomic<bool>& stop;
        std::thread& t;
        ~Join() {
            stop = true;
            t.join();
        }
    } join{stop, answerer};
    ASSERT_TRUE(waitFor([&] { return !agent->Observed().empty(); }));
    // Can't be empty here: the thread stores the nonce before it sends the answer that sets
    // Observed.
    const std::string first = [&] {
        std::lock_guard lock(mu);
        return old;
    }();
    // Small steps with pauses, not one jump, so that each registration that falls due can be
    // answered. This loop makes 21 steps and the one below 79, together 100 s.
    for (int i = 0; i < 21; ++i) {  // further registrations go out meanwhile
        clock.advance(1s);
        std::this_thread::sleep_for(2ms);
    }
    auto introduceSigned = [&](const std::string& session, const std::string& re) {
        wire::Peer p = intro(session, false);
        p.stamp = {1, re};
        srv.send(wire::EncodeSigned(wire::TypePeer, p, key.Key, wire::MagicRendezvous).value, agent->LocalAddr());
        std::this_thread::sleep_for(50ms);
    };
    const std::string s1(32, 'a'), s2(32, 'b');
    for (int i = 21; i < 100; ++i) {
        clock.advance(1s);
        std::this_thread::sleep_for(2ms);
    }
    introduceSigned(s1, first);  // 100 s after the registration: accepted
    ASSERT_TRUE(waitFor([&] { return agent->Sessions().size() == 1; })) << ::testing::PrintToString(log.lines());
    agent->Sessions().front()->Close();
    // The first session was closed, so the table no longer holds it; the refusal must come from
    // the agent's memory of introductions it has already taken.
    introduceSigned(s1, first);  // the same session again: refused
    EXPECT_TRUE(agent->Sessions().empty());
    clock.advance(21s);
    // A new session id, so that only the nonce's age, 100 + 21 s, can be the reason for the
    // refusal.
    introduceSigned(s2, first);  // 121 s: too old
    EXPECT_TRUE(agent->Sessions().empty());
    introduceSigned(s2, "0123456789abcdef");  // not a nonce of ours
    EXPECT_TRUE(agent->Sessions().empty());
}

// Connect blocks until an introduction, an error or the context's end, so it runs on another
// thread while the test plays the server.
TEST_F(AgentTest, ConnectIgnoresOtherMacsResendsEverySecondAndReturnsRefusals) {
    start(config());
    ASSERT_TRUE(srv.recvType(wire::TypeRegister));
    sendUnsigned(srv, wire::TypeRegistered, wire::Registered{"1.1.1.1:1", {}});
    auto ctx = gocompat::Context::Background();
    auto fut = std::async(std::launch::async, [&] { return agent->Connect(ctx, "mac1"); });
    auto conn = srv.recvType(wire::TypeConnect);
    ASSERT_TRUE(conn);
    EXPECT_EQ(text(conn->body()), R"({"token":"tok","peer":"mac1"})");
    // An introduction for another device must neither open a session nor end the wait for mac1;
    // the resend a second later shows that Connect is still waiting.
    sendUnsigned(srv, wire::TypePeer, intro(std::string(32, 'c'), true, "mac2"));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(agent->Sessions().empty());
    clock.advance(1s);
    EXPECT_TRUE(srv.recvType(wire::TypeConnect));
    sendUnsigned(srv, wire::TypeError, wire::MakeError(wire::codes::MacOffline));
    auto r = fut.get();
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text(), "mac_offline: the host isn't online");
    auto se = AsServerError(r.err);
    ASSERT_TRUE(se);
    EXPECT_EQ(se->Code, "mac_offline");
    EXPECT_TRUE(log.has("roamwise: server says mac_offline: the host isn't online"));

    // A cancelled context ends the wait with its error.
    auto ctx2 = gocompat::Context::WithTimeout(gocompat::Context::Background(), 2s, scheduler);
    auto fut2 = std::async(std::launch::async, [&] { return agent->Connect(ctx2, "mac1"); });
    ASSERT_TRUE(srv.recvType(wire::TypeConnect));
    clock.advance(2s);
    EXPECT_EQ(fut2.get().err, gocompat::DeadlineExceeded);
}

// No handshake completes here, so every session may be evicted. They start at 0, 1 and 2 s; with
// room for two, the third pushes out the one from 0 s.
TEST_F(AgentTest, FullTableEvictsTheOldestSessionStillHandshaking) {
    Config c = config();
    c.MaxSessions = 2;
    start(c);
    ASSERT_TRUE(srv.recvType(wire::TypeRegister));
    std::vector<std::string> ids = {std::string(32, '1'), std::string(32, '2'), std::string(32, '3')};
    // Each session starts at its own time: the clock moves on only once the
    // agent has made the session of the introduction before.
    const auto hasSession = [&](const std::string& id) {
        for (auto& s : agent->Sessions())
            if (common::hex(s->ID()) == id) return true;
        return false;
    };
    for (const auto& id : ids) {
        sendUnsigned(srv, wire::TypePeer, intro(id, false));
        ASSERT_TRUE(waitFor([&] { return hasSession(id); })) << id;
        clock.advance(1s);
    }
    auto sessions = agent->Sessions();
    ASSERT_EQ(sessions.size(), 2u);
    std::vector<std::string> left;
    for (auto& s : sessions) left.push_back(common::hex(s->ID()));
    // Sorted so that the comparison doesn't depend on the order in which Sessions lists them.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{ids[1], ids[2]}));
    // An introduction of a session that exists changes nothing; a bad one
    // is logged.
    sendUnsigned(srv, wire::TypePeer, intro(ids[2], false));
    wire::Peer bad = intro("zz", false);
    sendUnsigned(srv, wire::TypePeer, bad);
    // The duplicate was sent before the bad introduction, so by the time this line is logged both
    // have had their turn and the count below covers both.
    ASSERT_TRUE(waitFor([&] { return log.has("roamwise: session refused: bad session id"); }));
    EXPECT_EQ(agent->Sessions().size(), 2u);
}

// A bad_token refusal over UDP isn't passed on as it is: the agent calls ConfirmRefusal, and what
// that returns is the error WaitRegistered gives.
TEST_F(AgentTest, BadTokenIsConfirmedBeforeItCountsAndNotTooOften) {
    std::atomic<int> asked{0};
    Config c = config();
    c.ConfirmRefusal = [&](const ServerError& se) {
        ++asked;
        return Error::New("confirmed " + se.Code);
    };
    start(c);
    ASSERT_TRUE(srv.recvType(wire::TypeRegister));
    const wire::Error refusal = wire::MakeError(wire::codes::BadTokenRemoved);
    sendUnsigned(srv, wire::TypeError, refusal);
    auto ctx = gocompat::Context::Background();
    EXPECT_EQ(agent->WaitRegistered(ctx).text(), "confirmed bad_token");
    EXPECT_EQ(asked.load(), 1);
    EXPECT_TRUE(log.has("roamwise: server says bad_token over UDP: this device was removed from the account; "
                        "confirming before acting on it"));
    // At 9 s after the first check a repeated refusal doesn't lead to another; at 10 s it does.
    clock.advance(9s);
    sendUnsigned(srv, wire::TypeError, refusal);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(asked.load(), 1);
    clock.advance(1s);
    sendUnsigned(srv, wire::TypeError, refusal);
    ASSERT_TRUE(waitFor([&] { return asked.load() == 2; }));
}

// The third case has a usable server, so its error comes from the listen address and lacks the
// "server" prefix that the second one has.
TEST(NewAgent, RefusesConfigurationsItCannotUse) {
    struct Case {
        const char* name;
        std::string server;
        std::string listen;
        std::string want;
    };
    const Case cases[] = {
        {"no server", "", "", "roamwise: no server address"},
        {"no port", "127.0.0.1", "", "server 127.0.0.1: address 127.0.0.1: missing port in address"},
        {"bad listen", "127.0.0.1:9", "127.0.0.1", "address 127.0.0.1: missing port in address"},
    };
    for (const auto& c : cases) {
        Config cfg;
        cfg.Server = c.server;
        cfg.ListenAddr = c.listen;
        cfg.IPv4Only = true;
        auto a = Agent::NewAgent(cfg);
        ASSERT_TRUE(a.err) << c.name;
        EXPECT_EQ(a.err.text(), c.want) << c.name;
    }
}

TEST(Candidates, LocalListsIPv4FirstAndLeavesOutLoopbackDownAndVPN) {
    Config cfg;
    cfg.Server = "127.0.0.1:9";
    cfg.ListenAddr = "127.0.0.1:0";
    cfg.IPv4Only = true;
    cfg.SkipVPN = true;
    cfg.Logf = [](const std::string&) {};
    auto itf = [](const char* name, bool up, bool loop, std::vector<const char*> ips) {
        net::Interface i{name, up, loop, {}};
        for (auto ip : ips) i.Addrs.push_back(*net::IP::Parse(ip));
        return i;
    };
    cfg.Interfaces = [&] {
        return std::vector<net::Interface>{
            itf("lo", true, true, {"127.0.0.1"}),         itf("eth0", true, false, {"2001:db8::1", "10.1.2.3"}),
            itf("eth1", false, false, {"10.9.9.9"}),      itf("wg0", true, false, {"10.7.7.7"}),
            itf("en1", true, false, {"100.64.1.1", "::ffff:192.168.1.5"}),
        };
    };
    auto a = Agent::NewAgent(cfg);
    ASSERT_TRUE(a.ok()) << a.err;
    const std::string port = std::to_string(a.value->LocalAddr().port);
    // IPv6 needs a dual-stack socket; this one is IPv4 only.
    EXPECT_EQ(a.value->localCandidates(), (std::vector<std::string>{"10.1.2.3:" + port, "192.168.1.5:" + port}));
    // There is no fixture to do this, and the Interfaces callback refers to a local of this test,
    // so the agent must stop before that goes.
    a.value->Close();
}

TEST(Enroll, ResendsUntilAServerAnswersWithAToken) {
    RawUDP srv, stranger;
    // Enroll runs in real time here, without the manual clock. If an assertion leaves the test
    // early, the future's destructor waits for Enroll, and this timeout bounds that wait.
    auto ctx = gocompat::Context::WithTimeout(gocompat::Context::Background(), 10s);
    auto fut = std::async(std::launch::async, [&] {
        return Enroll(ctx, {srv.addr().String()}, wire::TypeEnrollClient, "lk", "Laptop", "kk", "tt");
    });
    auto first = srv.recvType(wire::TypeEnrollClient);
    ASSERT_TRUE(first);
    EXPECT_EQ(text(first->body()), R"({"lookup":"lk","name":"Laptop","key":"kk","tag":"tt"})");
    // Answers go to the address the first request came from, the only way to learn Enroll's
    // socket.
    auto answer = [&](RawUDP& from, std::uint8_t type, const auto& rec) {
        from.send(wire::encodeJSON(type, rec, wire::MagicRendezvous).value, first->from);
    };
    wire::Enrolled e;
    e.Device = "dev_1";
    e.Token = "t.k";
    e.MacName = "Mac";
    answer(stranger, wire::TypeEnrolled, e);         // not a server
    wire::Enrolled noToken = e;
    noToken.Token = "";
    answer(srv, wire::TypeEnrolled, noToken);         // no token: keep waiting
    const auto sent = std::chrono::steady_clock::now();
    // A second request shows that neither answer ended the wait. The lower bound of 500 ms shows
    // that it came from the resend timer and wasn't set off by the answers.
    auto again = srv.recvType(wire::TypeEnrollClient, 3000ms);
    ASSERT_TRUE(again);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 500ms);
    answer(srv, wire::TypeEnrolled, e);
    auto r = fut.get();
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(r.value.Enrolled.Token, "t.k");
    EXPECT_EQ(r.value.Enrolled.MacName, "Mac");
    EXPECT_EQ(r.value.Server, srv.addr());
}

TEST(Enroll, ReturnsRefusalsAndTheContextsEnd) {
    RawUDP srv;
    auto ctx = gocompat::Context::WithTimeout(gocompat::Context::Background(), 10s);
    auto fut = std::async(std::launch::async, [&] {
        return Enroll(ctx, {srv.addr().String()}, wire::TypeEnrollHost, "lk", "Mac", "kk", "tt");
    });
    auto first = srv.recvType(wire::TypeEnrollHost);
    ASSERT_TRUE(first);
    srv.send(wire::encodeJSON(wire::TypeError, wire::MakeError(wire::codes::CodeTaken), wire::MagicRendezvous).value,
             first->from);
    auto r = fut.get();
    EXPECT_EQ(r.err.text(), "code_taken: another host already uses this pairing code; make a new one");
    // The server is reported with a refusal too, not just with success.
    EXPECT_EQ(r.value.Server, srv.addr());

    auto ctx2 = gocompat::Context::WithCancel(gocompat::Context::Background());
    auto fut2 = std::async(std::launch::async, [&] {
        return Enroll(ctx2, {srv.addr().String()}, wire::TypeEnrollHost, "lk", "Mac", "kk", "tt");
    });
    // Enroll must have sent its request before the cancel, so that the test covers a wait being
    // interrupted and not a context that had ended beforehand.
    ASSERT_TRUE(srv.recvType(wire::TypeEnrollHost));
    ctx2->cancel();
    ASSERT_EQ(fut2.wait_for(500ms), std::future_status::ready);
    EXPECT_EQ(fut2.get().err, gocompat::Canceled);
}

}  // namespace
}  // namespace roamwise::peer
