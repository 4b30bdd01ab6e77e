#include "roamwise/internal/peer/rtt.h"

#include <gtest/gtest.h>

#include "roamwise/internal/peer/replay.h"

namespace roamwise::peer {
namespace {

using namespace std::chrono_literals;
using common::SteadyTime;

const common::WallTime kWall = common::WallTime(std::chrono::seconds(1767225600));
const SteadyTime kStart{};

TEST(Pings, PayloadsCarryTheSendersClock) {
    const auto ping = pingPayload(kWall + 5ns);
    ASSERT_EQ(ping.size(), 9u);
    EXPECT_EQ(common::hex(ping), "f118867251edfa0005");
    const auto pong = pongPayload(ping);
    ASSERT_TRUE(pong);
    EXPECT_EQ(common::hex(*pong), "f218867251edfa0005");
    EXPECT_EQ(pongRTT(*pong, kWall + 12345683ns), Duration(12345678));
    EXPECT_FALSE(pongPayload(*pong));
    EXPECT_FALSE(pongPayload(common::Bytes(8, PingByte)));
    EXPECT_FALSE(pongRTT(ping, kWall + 1ms));  // a ping is no pong
}

TEST(Pings, PongsFromTheFutureOrTooOldAreIgnored) {
    const auto pong = *pongPayload(pingPayload(kWall));
    EXPECT_FALSE(pongRTT(pong, kWall - 1ns));
    EXPECT_EQ(pongRTT(pong, kWall), Duration(0));
    EXPECT_EQ(pongRTT(pong, kWall + 60s), Duration(60s));
    EXPECT_FALSE(pongRTT(pong, kWall + 60s + 1ns));
    // Any 8 bytes, even ones that would overflow a subtraction, are safe.
    common::Bytes odd(9, 0xFF);
    odd[0] = PongByte;
    EXPECT_FALSE(pongRTT(odd, kWall));
    odd.assign(9, 0x80);
    odd[0] = PongByte;
    EXPECT_FALSE(pongRTT(odd, kWall));
}

TEST(Pings, OneSampleReport) {
    rttStats s;
    s.sent = 3;
    s.record(Duration(12345678), kStart + 1s);
    const RTT r = s.report(kStart + 1s + 2500us);
    EXPECT_EQ(r.LastMs, 12.35);
    EXPECT_EQ(r.MinMs, 12.35);
    EXPECT_EQ(r.P50Ms, 12.35);
    EXPECT_EQ(r.P95Ms, 12.35);
    EXPECT_EQ(r.Sent, 3);
    EXPECT_EQ(r.Answered, 1);
    EXPECT_EQ(r.SilenceMs, 2.5);
    EXPECT_EQ(gocompat::json::Marshal(ToJSON(r)).value,
              R"({"last_ms":12.35,"min_ms":12.35,"p50_ms":12.35,"p95_ms":12.35,"pings_sent":3,)"
              R"("pings_answered":1,"ms_since_last_answer":2.5})");
}

TEST(Pings, PercentilesByNearestRank) {
    rttStats s;
    for (int ms : {3, 1, 4, 2}) s.record(std::chrono::milliseconds(ms), kStart);
    const RTT r = s.report(kStart);
    EXPECT_EQ(r.P50Ms, 2);
    EXPECT_EQ(r.P95Ms, 4);
    EXPECT_EQ(r.MinMs, 1);
    EXPECT_EQ(r.LastMs, 2);
    // Nothing measured yet: all zero.
    const RTT none = rttStats{}.report(kStart + 1h);
    EXPECT_EQ(none.P50Ms, 0);
    EXPECT_EQ(none.SilenceMs, 0);
    EXPECT_EQ(none.MinMs, 0);
}

TEST(Pings, WindowKeepsTheLatest120) {
    rttStats s;
    for (int i = 1; i <= 121; ++i) s.record(std::chrono::milliseconds(i), kStart);
    ASSERT_EQ(s.window.size(), 120u);
    EXPECT_EQ(s.window.front(), 2ms);
    EXPECT_EQ(s.window.back(), 121ms);
    EXPECT_EQ(s.min, 1ms);  // the minimum covers every pong, not only the window
    EXPECT_EQ(s.report(kStart).P95Ms, 115);  // rank ceil(0.95 * 120) = 114 of 2..121
}

TEST(Pings, Liveness) {
    // Before the first pong the reference is when the session became established.
    EXPECT_TRUE(alive(std::nullopt, kStart, kStart + 9999ms, 10s));
    EXPECT_FALSE(alive(std::nullopt, kStart, kStart + 10s, 10s));
    EXPECT_TRUE(alive(kStart + 30s, kStart, kStart + 39s, 10s));
    EXPECT_FALSE(alive(kStart + 30s, kStart, kStart + 40s, 10s));
}

TEST(ReplayWindow, Edges) {
    replayWindow w;
    EXPECT_TRUE(w.check(0));
    EXPECT_TRUE(w.check(1));
    EXPECT_TRUE(w.check(2));
    EXPECT_FALSE(w.check(1));

    replayWindow big;
    EXPECT_TRUE(big.check(5000));
    EXPECT_TRUE(big.check(2953));   // 2047 below the top
    EXPECT_FALSE(big.check(2953));  // once
    EXPECT_FALSE(big.check(2952));  // 2048 below: too old
    EXPECT_TRUE(big.check(4999));

    replayWindow jump;
    EXPECT_TRUE(jump.check(10));
    EXPECT_TRUE(jump.check(3000));  // clears the whole window
    EXPECT_FALSE(jump.check(10));   // 2990 below the new top
    EXPECT_TRUE(jump.check(1000));  // 2000 below, its bit cleared by the jump
    EXPECT_FALSE(jump.check(1000));

    // A short jump clears only the bits it passes over.
    replayWindow shortJump;
    EXPECT_TRUE(shortJump.check(100));
    EXPECT_TRUE(shortJump.check(99));
    EXPECT_TRUE(shortJump.check(2147));  // 2147 mod 2048 = 99: its bit was cleared, then set
    EXPECT_FALSE(shortJump.check(99 + 2048));
    EXPECT_TRUE(shortJump.check(150));   // 1997 below, not seen
    EXPECT_FALSE(shortJump.check(99));   // 2048 below: too old

    // The first counter may be any value; earlier ones are still accepted once.
    replayWindow first;
    EXPECT_TRUE(first.check(UINT64_MAX - 5));
    EXPECT_TRUE(first.check(UINT64_MAX - 7));
    EXPECT_FALSE(first.check(UINT64_MAX - 7));
    EXPECT_TRUE(first.check(UINT64_MAX));
}

}  // namespace
}  // namespace roamwise::peer
