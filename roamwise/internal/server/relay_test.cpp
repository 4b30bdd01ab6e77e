/*
 * Drives the relay end to end: agents enrol on a test server, allocate sessions with tickets that
 * the tests sign themselves, and send data datagrams to each other through it. A test calls
 * start() first, then allocates from one or both sides, and checks what arrives and what the
 * relay's counters say. Session age and rate refill follow the server's manual clock, so a test
 * moves them with advance() instead of waiting.
 */
#include "roamwise/internal/server/relay.h"

#include <gtest/gtest.h>

#include "roamwise/internal/server/testing/test_server.h"

namespace roamwise::server {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using common::Bytes;

struct RelayTest : ::testing::Test {
    std::unique_ptr<TestServer> ts;
    std::unique_ptr<RawAgent> mac;
    std::vector<std::unique_ptr<RawAgent>> laptops;
    std::string account;

    // The laptops enrol with the same hex32(1) as the Mac, so the account read from the Mac's
    // token serves for all their tickets. The last argument differs per agent: 1 for the Mac, then
    // 10, 11 and so on.
    void start(Config cfg = {}, int laptopCount = 1) {
        ts = std::make_unique<TestServer>(cfg);
        mac = std::make_unique<RawAgent>(ts->addr());
        ASSERT_TRUE(ts->enrol(*mac, true, hex32(1), hex64(1)));
        for (int i = 0; i < laptopCount; ++i) {
            laptops.push_back(std::make_unique<RawAgent>(ts->addr()));
            ASSERT_TRUE(ts->enrol(*laptops.back(), false, hex32(1), hex64(std::uint8_t(10 + i))));
        }
        account = token::VerifyDevice(ts->cfg.Secret, mac->token, ts->clock.wallNow()).value.A;
    }
    RawAgent& laptop(std::size_t i = 0) { return *laptops[i]; }
    Relay& relay() { return *ts->server().relay(); }

    // Signs with the server's own secret and skips Connect, so a test picks session, issue order
    // and expiry freely. A ticket serves one side; the other needs its own with holder and peer
    // swapped.
    std::string ticket(const std::string& session, const RawAgent& holder, const RawAgent& peer,
                       std::int64_t issued = 1, std::int64_t expiry = StartUnix + 3600) {
        return token::sign(ts->cfg.Secret, token::Ticket{session, holder.device, account, expiry, peer.device, issued})
            .value;
    }
    // Allocates unsigned and gives "ready", or nothing when unanswered.
    std::optional<bool> allocate(RawAgent& holder, const RawAgent& peer, const std::string& session,
                                 std::int64_t issued = 1) {
        holder.send(holder.allocateUnsigned(session, ticket(session, holder, peer, issued)));
        // Three outcomes matter: no value when no Allocated message comes within 500 ms, false
        // while the other side is missing, true once both are bound.
        auto a = as<wire::Allocated>(holder.recv(500ms), wire::TypeAllocated);
        if (!a) return std::nullopt;
        EXPECT_EQ(a->Session, session);
        return a->Ready;
    }
    // packetBytes leaves out the 21-byte relay header: 1200 gives a datagram of 1221 bytes.
    static Bytes data(const std::string& session, std::size_t packetBytes, std::uint8_t fill = 0x42) {
        return wire::EncodeRelayData(*common::fromHex(session), Bytes(packetBytes, fill)).value;
    }
};

TEST_F(RelayTest, BothSidesBoundThenDataPassesUnchangedBothWays) {
    start();
    const std::string sid = hex32(0xa1);
    EXPECT_EQ(allocate(laptop(), *mac, sid), false);
    EXPECT_EQ(allocate(laptop(), *mac, sid), false);  // repeats answer the current readiness
    EXPECT_EQ(allocate(*mac, laptop(), sid), true);

    const Bytes empty = data(sid, 0);  // 21 bytes: an empty peer packet
    laptop().send(common::ByteView(empty).first(20));  // shorter than the header: dropped
    laptop().send(empty);
    auto got = mac->recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->raw, empty);
    EXPECT_EQ(got->from, ts->addr());

    const Bytes back = data(sid, 1200, 0x17);
    mac->send(back);
    got = laptop().recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->raw, back);

    const RelayStats st = relay().Stats();
    EXPECT_EQ(st.ActiveSessions, 1);
    EXPECT_EQ(st.Packets, 2);
    // Whole datagrams count, headers included: 21 + (21 + 1200) = 1242. The 20-byte one shows up
    // in none of these counters.
    EXPECT_EQ(st.BytesRelayed, 21 + 1221);
    EXPECT_EQ(gocompat::json::Marshal(ToJSON(st)).value,
              "{\"active_sessions\":1,\"ended_sessions\":0,\"bytes_relayed\":1242,\"packets\":2,"
              "\"dropped_over_cap\":0,\"canary_hits\":0,\"sessions_refused\":0}");
}

TEST_F(RelayTest, SideThatAllocatesFromANewPortIsRebound) {
    start();
    const std::string sid = hex32(0xa2);
    allocate(laptop(), *mac, sid);
    ASSERT_EQ(allocate(*mac, laptop(), sid), true);
    RawAgent moved(ts->addr());
    moved.setToken(laptop().token);
    moved.device = laptop().device;
    ASSERT_EQ(allocate(moved, *mac, sid), true);

    laptop().send(data(sid, 10, 1));  // the old port is no longer bound
    moved.send(data(sid, 10, 2));
    auto got = mac->recv();
    ASSERT_TRUE(got);
    // Fill 2 arriving first shows that the datagram from the old port, sent earlier with fill 1,
    // was dropped.
    EXPECT_EQ(got->raw, data(sid, 10, 2));
    mac->send(data(sid, 10, 3));
    got = moved.recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->raw, data(sid, 10, 3));
    EXPECT_FALSE(laptop().recv(50ms));
}

TEST_F(RelayTest, RateCapAllowsAQuarterSecondBurstThenRefillsAtTheCap) {
    Config cfg;
    cfg.SessionCapBps = 50'000'000;  // a bucket of 1,562,500 bytes
    start(cfg);
    const std::string sid = hex32(0xa3);
    allocate(laptop(), *mac, sid);
    ASSERT_EQ(allocate(*mac, laptop(), sid), true);

    // Fed straight to the server on this thread, so the manual clock alone
    // decides the refill.
    const Bytes chunk = data(sid, 1250 - 21);
    // 1250 datagrams of 1250 bytes take exactly 1,562,500, so the bucket ends at zero without a
    // drop.
    for (int i = 0; i < 1250; ++i) ts->server().HandleDatagram(0, chunk, laptop().addr());
    EXPECT_EQ(relay().Stats().DroppedOverCap, 0);
    const Bytes packet = data(sid, 1400 - 21);
    ts->server().HandleDatagram(0, packet, laptop().addr());
    EXPECT_EQ(relay().Stats().DroppedOverCap, 1);
    // The cap refills 6.25 bytes per microsecond: 223 µs give 1393.75, just short of 1400. A
    // refused packet takes nothing from the bucket, so one more microsecond completes the 1400.
    ts->clock.advance(223us);
    ts->server().HandleDatagram(0, packet, laptop().addr());
    EXPECT_EQ(relay().Stats().DroppedOverCap, 2);
    ts->clock.advance(1us);  // 224 µs of refill make 1,400 bytes
    ts->server().HandleDatagram(0, packet, laptop().addr());
    const RelayStats st = relay().Stats();
    EXPECT_EQ(st.DroppedOverCap, 2);
    EXPECT_EQ(st.Packets, 1251);
    EXPECT_EQ(st.BytesRelayed, 1250 * 1250 + 1400);
}

TEST_F(RelayTest, AccountLimitRefusesAFifthPairButNotMoreSessionsOfAKnownOne) {
    // Five laptops meet the default limit of four pairs per account. An allocation from one side
    // alone already counts as a pair.
    start({}, 5);
    for (std::uint8_t i = 0; i < 4; ++i) ASSERT_EQ(allocate(laptop(i), *mac, hex32(0xb0 + i)), false);
    EXPECT_EQ(allocate(laptop(4), *mac, hex32(0xb4)), std::nullopt);
    EXPECT_EQ(relay().Stats().SessionsRefused, 1);
    // Laptop 0 and the Mac are a known pair, so their second session is let in: four plus one make
    // five active.
    EXPECT_EQ(allocate(laptop(0), *mac, hex32(0xc0), 2), false);
    EXPECT_EQ(relay().Stats().ActiveSessions, 5);
}

TEST_F(RelayTest, PairKeepsItsLiveSessionAndTwoWaitingOnes) {
    start();
    const std::string live = hex32(0xd0);
    allocate(laptop(), *mac, live, 100);
    ASSERT_EQ(allocate(*mac, laptop(), live, 100), true);
    // Data makes a session the live one; having both sides bound is not enough.
    laptop().send(data(live, 5));
    ASSERT_TRUE(mac->recv());  // now the pair's live session

    allocate(laptop(), *mac, hex32(0xd1), 200);
    allocate(laptop(), *mac, hex32(0xd2), 300);
    allocate(laptop(), *mac, hex32(0xd3), 400);  // ends the oldest waiting one, 0xd1
    EXPECT_EQ(relay().Stats().EndedSessions, 1);
    // True proves that 0xd2 survived: had it ended, the laptop's side would be gone and the answer
    // would be false.
    EXPECT_EQ(allocate(*mac, laptop(), hex32(0xd2), 300), true);
    laptop().send(data(live, 6));  // the live session still carries data
    auto got = mac->recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->raw, data(live, 6));
}

TEST_F(RelayTest, NewSessionCarryingDataEndsTheOldLiveOne) {
    start();
    const std::string oldSid = hex32(0xe0), newSid = hex32(0xe1);
    allocate(laptop(), *mac, oldSid, 1);
    allocate(*mac, laptop(), oldSid, 1);
    laptop().send(data(oldSid, 3));
    ASSERT_TRUE(mac->recv());
    allocate(laptop(), *mac, newSid, 2);
    ASSERT_EQ(allocate(*mac, laptop(), newSid, 2), true);
    // Binding both sides of the new session leaves the old one running, so traffic can go on until
    // the switch.
    EXPECT_EQ(relay().Stats().EndedSessions, 0);
    laptop().send(data(newSid, 4));
    ASSERT_TRUE(mac->recv());
    EXPECT_EQ(relay().Stats().EndedSessions, 1);
    laptop().send(data(oldSid, 5));
    laptop().send(data(newSid, 6));
    auto got = mac->recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->raw, data(newSid, 6));
}

TEST_F(RelayTest, ReaperEndsSessionsIdleForTwoMinutes) {
    start();
    allocate(laptop(), *mac, hex32(0xf0));
    // Exactly 120 s of idling does not end a session. The reaper runs every 10 s, and its next
    // pass sees 130 s.
    ts->clock.advance(120s);
    EXPECT_EQ(relay().Stats().ActiveSessions, 1);
    ts->clock.advance(10s);
    EXPECT_EQ(relay().Stats().ActiveSessions, 0);
    EXPECT_EQ(relay().Stats().EndedSessions, 1);
}

TEST_F(RelayTest, RevokeDeviceEndsItsSessions) {
    start({}, 2);
    allocate(laptop(0), *mac, hex32(0x10));
    allocate(laptop(1), *mac, hex32(0x11));
    // Only the laptops allocated. The second call still ends 0x11, so a session is found through
    // the peer named in its ticket as well as through its holder.
    relay().RevokeDevice(laptop(0).device);
    EXPECT_EQ(relay().Stats().ActiveSessions, 1);
    relay().RevokeDevice(mac->device);
    EXPECT_EQ(relay().Stats().ActiveSessions, 0);
}

TEST_F(RelayTest, RefusedAllocationsGetNoAnswer) {
    start({}, 2);
    const std::string sid = hex32(0x20);
    struct Case {
        const char* name;
        std::string session;
        std::string ticket;
    };
    // The tickets differ from a usable one in one respect per case. The fifth names the same
    // 15-byte id as its request, so only the length is wrong.
    const Case cases[] = {
        {"ticket for another session", sid, ticket(hex32(0x21), laptop(), *mac)},
        {"expired ticket", sid, ticket(sid, laptop(), *mac, 1, StartUnix - 1)},
        {"ticket under another secret",
         sid, token::sign(Bytes(32, 1), token::Ticket{sid, laptop().device, account, StartUnix + 60, mac->device, 1})
                  .value},
        {"peer is the holder", sid, ticket(sid, laptop(), laptop())},
        {"session id not 16 bytes", hex32(0x22).substr(2), ticket(hex32(0x22).substr(2), laptop(), *mac)},
        {"device of another account", sid,
         token::sign(ts->cfg.Secret, token::Ticket{sid, laptop().device, "acct_other", StartUnix + 60, mac->device, 1})
             .value},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        laptop().send(laptop().allocateUnsigned(c.session, c.ticket));
        EXPECT_TRUE(nothingElseCame(laptop()));
    }
    // A device that signs may not allocate unsigned.
    laptop(1).send(laptop(1).registerSigned(ts->nowMs(), nonce(1)));
    // The answer leaves after the device was marked as signing, so waiting for it fixes the order:
    // the unsigned allocation below meets a marked device.
    ASSERT_TRUE(laptop(1).recv());
    laptop(1).send(laptop(1).allocateUnsigned(sid, ticket(sid, laptop(1), *mac)));
    EXPECT_TRUE(nothingElseCame(laptop(1)));
    // Nor a device no longer stored.
    {
        // The server's readers use the store on their own threads, so the erase needs its lock.
        std::lock_guard lock(ts->server().store().mu);
        ts->server().store().Devices.erase(laptop(0).device);
    }
    laptop(0).send(laptop(0).allocateUnsigned(sid, ticket(sid, laptop(0), *mac)));
    EXPECT_TRUE(nothingElseCame(laptop(0)));
    EXPECT_EQ(relay().Stats().ActiveSessions, 0);
}

TEST_F(RelayTest, CanaryInRelayedDataIsCounted) {
    Config cfg;
    cfg.Canary = common::toBytes("plain-fill-text");
    start(cfg);
    const std::string sid = hex32(0x30);
    allocate(laptop(), *mac, sid);
    allocate(*mac, laptop(), sid);
    Bytes leaked = data(sid, 0);
    common::append(leaked, common::view("xx plain-fill-text xx"));
    laptop().send(data(sid, 40));
    laptop().send(leaked);
    ASSERT_TRUE(mac->recv());
    ASSERT_TRUE(mac->recv());
    // One of the two datagrams holds the text. Both arrived, so a hit is counted without stopping
    // the datagram.
    EXPECT_EQ(relay().Stats().CanaryHits, 1);
}

}  // namespace
}  // namespace roamwise::server
