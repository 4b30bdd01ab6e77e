// Two agents against the real rendezvous, relay and enrolment server, in
// process on 127.0.0.1: paired-mode enrolment, signed registration,
// sessions over the direct path and the relay, rekeying, replay refusal and
// port forwarding. Server and agents share one manual clock.

#include <gtest/gtest.h>

#include <future>

#include "roamwise/internal/pairing/pairing.h"
#include "roamwise/internal/peer/enroll.h"
#include "roamwise/internal/peer/testing/forwarding.h"
#include "roamwise/internal/peer/testing/harness.h"
#include "roamwise/internal/server/testing/test_server.h"

namespace roamwise::peer {
namespace {

using namespace std::chrono_literals;
using testing::LogSink;
using testing::pumpUntil;
using testing::RawUDP;
using testing::waitFor;

// A UDP hop in front of the relay, as a network element on the path sees
// it: forwards both ways, one backend socket per agent, and can play a
// relayed datagram to its receiver once more.
class RelayTap {
public:
    RelayTap() = default;
    ~RelayTap() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }
    net::AddrPort addr() const { return front_.addr(); }
    void start(const net::AddrPort& relay) {
        relay_ = relay;
        threads_.emplace_back([this] { frontLoop(); });
    }
    // Plays the last relayed datagram that went to `to` once more.
    void replayLastTo(const net::AddrPort& to) {
        std::lock_guard lock(mu_);
        if (auto it = last_.find(to.String()); it != last_.end()) front_.send(it->second, to);
    }

private:
    void frontLoop() {
        while (!stop_) {
            auto d = front_.recv(20ms);
            if (!d) continue;
            RawUDP* back;
            {
                std::lock_guard lock(mu_);
                auto& b = backs_[d->from.String()];
                if (!b) {
                    b = std::make_unique<RawUDP>();
                    threads_.emplace_back([this, back = b.get(), client = d->from] { backLoop(*back, client); });
                }
                back = b.get();
            }
            back->send(d->data, relay_);
        }
    }
    void backLoop(RawUDP& back, net::AddrPort client) {
        while (!stop_) {
            auto d = back.recv(20ms);
            if (!d) continue;
            if (d->data.size() > 5 && d->data[4] == wire::TypeRelayData) {
                std::lock_guard lock(mu_);
                last_[client.String()] = d->data;
            }
            front_.send(d->data, client);
        }
    }

    RawUDP front_;
    net::AddrPort relay_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::map<std::string, std::unique_ptr<RawUDP>> backs_;
    std::vector<std::thread> threads_;
    std::map<std::string, Bytes> last_;  // by receiver
};

class WithServer : public ::testing::Test {
protected:
    void TearDown() override {
        if (laptop) laptop->Close();
        if (mac) mac->Close();
        laptop.reset();
        mac.reset();
        ts.reset();
    }

    void startServer(server::Config cfg = {}) {
        cfg.RequireUDPAuth = true;  // every request signed, every answer checked
        ts = std::make_unique<server::testing::TestServer>(cfg);
        serverAddr = ts->addr().String();
    }

    // Both devices enrol under one pairing code, as "setup-host" and
    // "setup-client" would.
    void enrol() {
        secret = pairing::NewSecret();
        const auto lookup = pairing::Lookup(secret);
        auto ctx = gocompat::Context::WithTimeout(gocompat::Context::Background(), 5s);
        const auto macKey = testing::testKey(1), lapKey = testing::testKey(2);
        auto m = Enroll(ctx, {serverAddr}, wire::TypeEnrollHost, lookup, "Mac", common::hex(macKey.Public),
                        common::hex(pairing::Tag(secret, "host", macKey.Public)));
        ASSERT_TRUE(m.ok()) << m.err;
        auto l = Enroll(ctx, {serverAddr}, wire::TypeEnrollClient, lookup, "Laptop", common::hex(lapKey.Public),
                        common::hex(pairing::Tag(secret, "client", lapKey.Public)));
        ASSERT_TRUE(l.ok()) << l.err;
        macEnrolled = m.value.Enrolled;
        lapEnrolled = l.value.Enrolled;
        ASSERT_EQ(lapEnrolled.MacID, macEnrolled.Device);
        ASSERT_EQ(lapEnrolled.MacKey, common::hex(macKey.Public));
        ASSERT_TRUE(pairing::Check(secret, "host", macKey.Public, *common::fromHex(lapEnrolled.MacTag)));
    }

    Config config(const wire::Enrolled& e, std::uint8_t key, LogSink& log) {
        Config c;
        c.Server = serverAddr;
        c.Token = e.Token;
        c.UDPAuth = e.UDPAuth == 1;
        c.Static = testing::testKey(key);
        c.IPv4Only = true;
        c.ListenAddr = "127.0.0.1:0";
        c.Logf = log.func();
        c.Clock = &ts->clock;
        c.Scheduler = &ts->scheduler;
        c.Interfaces = [] { return testing::oneInterface("127.0.0.1"); };
        return c;
    }

    void startAgents(const std::function<void(Config&)>& tweak = {}) {
        Config m = config(macEnrolled, 1, macLog);
        // The host takes the laptop's key from the introduction once its
        // pairing tag proves the laptop knows the pairing secret.
        m.VerifyPeer = [secret = secret](const wire::Peer& p) -> Result<Bytes> {
            auto key = common::fromHex(p.PeerKey);
            auto tag = common::fromHex(p.PeerTag);
            if (!key || !tag || !pairing::Check(secret, "client", *key, *tag))
                return Error::New("that laptop does not know the pairing code");
            return *key;
        };
        Config l = config(lapEnrolled, 2, lapLog);
        l.PeerStatic = *common::fromHex(lapEnrolled.MacKey);
        if (tweak) {
            tweak(m);
            tweak(l);
        }
        auto a = Agent::NewAgent(m);
        ASSERT_TRUE(a.ok()) << a.err;
        mac = a.value;
        mac->OnSession([this](std::shared_ptr<Session> s) {
            std::lock_guard lock(mu);
            macSession = s;
        });
        auto b = Agent::NewAgent(l);
        ASSERT_TRUE(b.ok()) << b.err;
        laptop = b.value;
        ASSERT_FALSE(mac->WaitRegistered(gocompat::Context::WithTimeout(gocompat::Context::Background(), 5s)));
    }

    // Connects the laptop while the shared clock moves; the host's side too.
    void connect() {
        auto ctx = gocompat::Context::Background();
        auto fut = std::async(std::launch::async, [&] { return laptop->Connect(ctx, macEnrolled.Device); });
        pumpUntil(ts->clock, [&] { return fut.wait_for(0s) == std::future_status::ready; }, 10s);
        if (fut.wait_for(0s) != std::future_status::ready) ctx->cancel();
        auto r = fut.get();
        ASSERT_TRUE(r.ok()) << r.err;
        lapSession = r.value;
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard lock(mu);
            return macSession != nullptr;
        }));
        EXPECT_EQ(lapSession->PeerDevice, macEnrolled.Device);
        EXPECT_EQ(macSession->PeerDevice, lapEnrolled.Device);
    }

    std::unique_ptr<server::testing::TestServer> ts;
    std::string serverAddr;
    Bytes secret;
    wire::Enrolled macEnrolled, lapEnrolled;
    LogSink macLog, lapLog;
    std::shared_ptr<Agent> mac, laptop;
    std::mutex mu;
    std::shared_ptr<Session> macSession, lapSession;
};

TEST_F(WithServer, DirectPathWithSignedRequestsCarriesForwardedPorts) {
    startServer();
    enrol();
    ASSERT_EQ(macEnrolled.UDPAuth, 1);
    startAgents();
    EXPECT_TRUE(mac->UDPAuth());
    ASSERT_NO_FATAL_FAILURE(connect());
    EXPECT_EQ(lapSession->Path().Kind, "direct");
    EXPECT_EQ(macSession->Path().Kind, "direct");
    EXPECT_EQ(lapLog.count("roamwise: connected to host via direct in "), 1u);
    testing::checkForwarding(lapSession, macSession, ts->clock, ts->scheduler);
    EXPECT_EQ(lapSession->Path().Kind, "direct");
    EXPECT_GE(lapSession->RTT().Answered, 1);
    EXPECT_TRUE(macSession->Alive(5s));
    EXPECT_EQ(lapSession->Rejected.load() + macSession->Rejected.load(), 0);
}

TEST_F(WithServer, RelayCarriesTheSessionWhenDirectPathsAreOff) {
    startServer();
    enrol();
    startAgents([](Config& c) { c.NoDirect = true; });
    ASSERT_NO_FATAL_FAILURE(connect());
    EXPECT_EQ(lapSession->Path().Kind, "relay");
    EXPECT_EQ(macSession->Path().Kind, "relay");
    EXPECT_EQ(lapSession->Path().Remote, serverAddr);
    testing::checkForwarding(lapSession, macSession, ts->clock, ts->scheduler);
    EXPECT_EQ(lapSession->Path().Kind, "relay");
}

TEST_F(WithServer, SessionsRekeyAndKeepCarryingData) {
    startServer();
    enrol();
    startAgents([](Config& c) { c.RekeyAfter = 5s; });
    ASSERT_NO_FATAL_FAILURE(connect());
    pumpUntil(ts->clock, [&] { return lapSession->Path().Rekeys >= 1 && macSession->Path().Rekeys >= 1; }, 8s);
    EXPECT_EQ(lapSession->Path().Rekeys, 1);
    EXPECT_EQ(macSession->Path().Rekeys, 1);
    std::atomic<int> atMac{0}, atLaptop{0};
    macSession->SetHandler([&](ByteView) { ++atMac; });
    lapSession->SetHandler([&](ByteView) { ++atLaptop; });
    EXPECT_FALSE(lapSession->Send(common::view("after the rekey")));
    EXPECT_FALSE(macSession->Send(common::view("after the rekey too")));
    ASSERT_TRUE(waitFor([&] { return atMac.load() == 1 && atLaptop.load() == 1; }));
    EXPECT_EQ(lapSession->Rejected.load() + macSession->Rejected.load(), 0);
}

TEST_F(WithServer, RelayedPacketPlayedAgainIsRefused) {
    RelayTap tap;
    server::Config cfg;
    cfg.RelayPublic = tap.addr().String();
    startServer(cfg);
    tap.start(*net::ParseAddrPort(serverAddr));
    enrol();
    startAgents([](Config& c) { c.NoDirect = true; });
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_EQ(macSession->Path().Remote, tap.addr().String());
    std::atomic<int> got{0};
    macSession->SetHandler([&](ByteView) { ++got; });
    EXPECT_FALSE(lapSession->Send(common::view("only once")));
    ASSERT_TRUE(waitFor([&] { return got.load() == 1; }));
    const auto rejected = macSession->Rejected.load();
    tap.replayLastTo(mac->LocalAddr());
    ASSERT_TRUE(waitFor([&] { return macSession->Rejected.load() == rejected + 1; }));
    EXPECT_EQ(got.load(), 1);
}

}  // namespace
}  // namespace roamwise::peer
