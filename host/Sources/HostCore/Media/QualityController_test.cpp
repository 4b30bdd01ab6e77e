/*
 * Checks the byte layout of both records and the controller's decisions against worked numbers.
 * The controller tests feed synthetic windows to handle() with hand-picked times, so runs and
 * cool-downs play out without a real clock. State carries over from one call to the next within a
 * test, which makes the order of the calls part of each expectation.
 */
#include "HostCore/Media/QualityController.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

using common::Bytes;
using Verdict = QualityController::Verdict;

// The defaults describe a good window: nothing lost or late and a decode time of 5.0 ms. With
// bytes at 0, handle() records no received rate.
QualityReport window(std::uint16_t lost = 0, std::uint16_t late = 0, std::uint16_t hitches = 0,
                     std::uint16_t decodeP95 = 50, std::uint16_t windowMs = 1000, std::uint32_t bytes = 0) {
    QualityReport r;
    r.windowMs = windowMs;
    r.framesReceived = 60;
    r.framesLost = lost;
    r.framesLate = late;
    r.hitches = hitches;
    r.decodeP95 = decodeP95;
    r.bytes = bytes;
    return r;
}

// 200 means 20.0 ms of decoding, beyond the 13.33 ms allowed at 60 fps.
const QualityReport kLoss = window(1), kGood = window(), kSlow = window(0, 0, 0, 200);

TEST(QualityReport, WireFormat) {
    // Little-endian fields after the version: e803 is 0x03e8 = 1000 ms, fa00 is 250, and the last
    // four-byte field 10270000 is 10000. The trailing 99 is the extra byte.
    const Bytes bytes = common::fromHex("0100e8033c000200010003000100fa00070009001027000099").value();
    const auto r = QualityReport::decode(bytes);  // one byte more than needed: ignored
    ASSERT_TRUE(r);
    EXPECT_EQ(r->windowMs, 1000);
    EXPECT_EQ(r->framesReceived, 60);
    EXPECT_EQ(r->framesRepaired, 2);
    EXPECT_EQ(r->framesLost, 1);
    EXPECT_EQ(r->framesLate, 3);
    EXPECT_EQ(r->hitches, 1);
    EXPECT_EQ(r->decodeP95, 250);
    EXPECT_EQ(r->jitter, 7);
    EXPECT_EQ(r->rtt, 9);
    EXPECT_EQ(r->bytes, 10000u);
    EXPECT_EQ(r->encode(), Bytes(bytes.begin(), bytes.begin() + 24));

    EXPECT_FALSE(QualityReport::decode(Bytes(bytes.begin(), bytes.begin() + 23)));
    Bytes v2 = bytes;
    // The low byte of the version field, so the record now reads as version 2.
    v2[0] = 2;
    EXPECT_FALSE(QualityReport::decode(v2));
}

TEST(QualityChange, WireFormat) {
    struct Case { QualityChange change; const char* hex; };
    // The last three cases cover the clamps: 70000 fps becomes ffff, -5 kbit/s becomes 0 and
    // 5000000000 becomes ffffffff.
    const Case cases[] = {
        {{60, 15000, QualityReason::loss}, "01003c00983a000001"},
        {{70000, 20000, QualityReason::recovered}, "0100ffff204e000000"},
        {{50, -5, QualityReason::decodeSlow}, "0100320000000000" "03"},
        {{30, 5000000000LL, QualityReason::late}, "01001e00ffffffff02"},
    };
    for (const Case& c : cases) EXPECT_EQ(common::hex(c.change.encode()), c.hex);
    EXPECT_EQ(QualityChange::decode(common::fromHex("01003c00983a000001").value()),
              (QualityChange{60, 15000, QualityReason::loss}));
    // In turn: a reason one past the highest, a wrong version, and a record one byte short.
    for (const char* bad : {"01003c00983a000004", "02003c00983a000001", "01003c00983a0000"})
        EXPECT_FALSE(QualityChange::decode(common::fromHex(bad).value())) << bad;
    EXPECT_EQ(label(QualityReason::recovered), "recovered");
    EXPECT_EQ(label(QualityReason::loss), "loss");
    EXPECT_EQ(label(QualityReason::late), "late frames");
    EXPECT_EQ(label(QualityReason::decodeSlow), "decode slow");
}

TEST(QualityController, FrameRateLadder) {
    struct Case { std::int64_t fps; std::vector<std::int64_t> ladder; };
    // 0 fps is raised to 1, while the lower rungs are compared with the raw 0, so none is added.
    const Case cases[] = {{120, {120, 60, 50, 40}}, {60, {60, 50, 40}}, {45, {45, 40}}, {30, {30}}, {0, {1}}};
    for (const Case& c : cases) EXPECT_EQ(QualityController(c.fps, 20000, false).fpsLadder(), c.ladder) << c.fps;
}

TEST(QualityController, Verdicts) {
    const QualityController q(60, 20000, false);
    struct Case { const char* name; QualityReport report; Verdict verdict; };
    // At 60 fps over 1000 ms the limits are 13.33 ms of decoding and 6 late frames; the cases sit
    // on both sides of each.
    const Case cases[] = {
        {"loss", window(1), Verdict::bad(QualityReason::loss)},
        {"decode 13.4 ms is slow", window(0, 0, 0, 134), Verdict::bad(QualityReason::decodeSlow)},
        {"decode 13.3 ms is not", window(0, 0, 0, 133), Verdict::good()},
        {"6 late of 60 expected", window(0, 6), Verdict::bad(QualityReason::late)},
        {"5 late", window(0, 5), Verdict::neither()},
        {"1 late", window(0, 1), Verdict::good()},
        {"two hitches", window(0, 0, 2), Verdict::bad(QualityReason::late)},
        {"one hitch", window(0, 0, 1), Verdict::neither()},
        {"empty window", window(0, 0, 0, 50, 0), Verdict::bad(QualityReason::late)},
    };
    for (const Case& c : cases) EXPECT_EQ(q.verdict(c.report), c.verdict) << c.name;
}

TEST(QualityController, StepsDownWithCooldownThenRecovers) {
    QualityController q(60, 20000, false);
    EXPECT_EQ(q.floorKbps(), 10000);
    double t = 100;
    // Sends two equal windows one second apart and expects only the second to cause a change. The
    // 3 s added afterwards put the next pair beyond the cool-down.
    auto pair = [&](const QualityReport& r) {
        EXPECT_FALSE(q.handle(r, t, std::nullopt));
        t += 1;
        auto change = q.handle(r, t, std::nullopt);
        t += 3;
        return change;
    };
    EXPECT_EQ(pair(kLoss), (QualityChange{60, 15000, QualityReason::loss}));
    EXPECT_EQ(pair(kLoss), (QualityChange{60, 11250, QualityReason::loss}));
    // 0.75 * 11250 would be 8438, so the floor of 10000 holds. Only the next step gives up a rung,
    // and 10000 * 50 / 60 = 8333.
    EXPECT_EQ(pair(kLoss), (QualityChange{60, 10000, QualityReason::loss}));
    EXPECT_EQ(pair(kLoss), (QualityChange{50, 8333, QualityReason::loss}));
    EXPECT_EQ(q.fullRateKbps(), 10000);

    // Ten good windows each: 60 fps first, then the bit rate up to the configured one.
    const std::int64_t expected[] = {10000, 11500, 13225, 15209, 17490, 20000};
    for (int step = 0; step < 6; ++step) {
        std::optional<QualityChange> change;
        for (int i = 0; i < 10; ++i, t += 1) {
            // Fails if a change comes before the tenth window of the round.
            ASSERT_FALSE(change);
            change = q.handle(kGood, t, std::nullopt);
        }
        ASSERT_TRUE(change) << step;
        EXPECT_EQ(*change, (QualityChange{60, expected[step], QualityReason::recovered}));
    }
    for (int i = 0; i < 30; ++i, t += 1) EXPECT_FALSE(q.handle(kGood, t, std::nullopt));
}

TEST(QualityController, CooldownHoldsBackTheNextStep) {
    QualityController q(60, 20000, false);
    EXPECT_FALSE(q.handle(kLoss, 10, std::nullopt));
    ASSERT_TRUE(q.handle(kLoss, 11, std::nullopt));
    EXPECT_FALSE(q.handle(kLoss, 12, std::nullopt));
    // The bad run is already 2 here, but only 2 s have passed since the change at 11.
    EXPECT_FALSE(q.handle(kLoss, 13, std::nullopt));
    const auto change = q.handle(kLoss, 14, std::nullopt);  // bad run 3, 3 s after the change
    ASSERT_TRUE(change);
    EXPECT_EQ(change->bitrateKbps, 11250);
    // A neither window breaks a run.
    EXPECT_FALSE(q.handle(kLoss, 20, std::nullopt));
    EXPECT_FALSE(q.handle(window(0, 0, 1), 21, std::nullopt));
    // The cool-down ended long ago, so it is the run, back at 1, that holds the step back.
    EXPECT_FALSE(q.handle(kLoss, 22, std::nullopt));
}

TEST(QualityController, DecodeSlowMovesTheFrameRateFirst) {
    QualityController q(60, 20000, false);
    EXPECT_FALSE(q.handle(kSlow, 10, std::nullopt));
    // 20000 * 50 / 60 = 16666: the sent rate falls with the frame rate while the full rate stays
    // as configured.
    EXPECT_EQ(q.handle(kSlow, 11, std::nullopt), (QualityChange{50, 16666, QualityReason::decodeSlow}));
    EXPECT_EQ(q.fullRateKbps(), 20000);
}

TEST(QualityController, SingleRungMovesOnlyTheBitRate) {
    QualityController q(30, 20000, false);
    double t = 0;
    std::vector<std::int64_t> rates;
    for (int i = 0; i < 8; ++i, t += 5) {
        q.handle(kLoss, t, std::nullopt);
        if (auto c = q.handle(kLoss, t + 1, std::nullopt)) rates.push_back(c->bitrateKbps);
        EXPECT_EQ(q.fps(), 30);
    }
    EXPECT_EQ(rates, (std::vector<std::int64_t>{15000, 11250, 10000}));  // then nothing: at the floor
}

TEST(QualityController, TunneledStepsTowardTheReceivedRate) {
    QualityController q(60, 20000, true);
    EXPECT_EQ(q.floorKbps(), 1000);
    const QualityReport arrived = window(1, 0, 0, 50, 1000, 750000);  // 6000 kbit/s
    EXPECT_FALSE(q.handle(arrived, 10, 12000));
    // 12000 sent is at least half of 20000, so the link counts as busy and the step goes to 0.85 *
    // 6000 = 5100, below the plain 15000.
    EXPECT_EQ(q.handle(arrived, 11, 12000), (QualityChange{60, 5100, QualityReason::loss}));

    // The link is not busy when little was sent: the plain step applies.
    QualityController idle(60, 20000, true);
    idle.handle(arrived, 10, 2000);
    EXPECT_EQ(idle.handle(arrived, 11, 2000)->bitrateKbps, 15000);
}

TEST(QualityController, TunneledFrameSizeCap) {
    QualityController q(60, 20000, true);
    EXPECT_EQ(q.keyframeLimitBytes(), 1250000);  // no measurement: 0.5 s at 20000 kbit/s
    // kbps * 125 bytes in 1000 ms is exactly kbps kbit/s. The highest sample counts, not the
    // latest: 0.5 s at 9000 kbit/s is 562500 bytes.
    for (std::uint32_t kbps : {4000u, 9000u, 7000u}) q.handle(window(0, 0, 0, 50, 1000, kbps * 125), 1, std::nullopt);
    EXPECT_EQ(q.measuredLinkKbps(), 9000);
    EXPECT_EQ(q.keyframeLimitBytes(), 562500);

    QualityController slow(60, 20000, true);
    slow.handle(window(0, 0, 0, 50, 1000, 200 * 125), 1, std::nullopt);
    // 0.5 s at 200 kbit/s would be 12500 bytes, so the lower bound of 16000 applies.
    EXPECT_EQ(slow.keyframeLimitBytes(), 16000);
    EXPECT_FALSE(QualityController(60, 20000, false).keyframeLimitBytes());

    // Only the last five windows count.
    for (int i = 0; i < 5; ++i) q.handle(window(0, 0, 0, 50, 1000, 1000 * 125), 2, std::nullopt);
    EXPECT_EQ(q.measuredLinkKbps(), 1000);
    q.reset();
    EXPECT_FALSE(q.measuredLinkKbps());
    EXPECT_EQ(q.fullRateKbps(), 20000);
}

TEST(QualityController, TunneledStartSize) {
    using Size = QualityController::Size;
    EXPECT_EQ(QualityController::tunneledStartSize(2560, 1440, std::nullopt), (Size{2560, 1440}));
    // 100 ms and a width of 1600 are the limits themselves and still keep the full size.
    EXPECT_EQ(QualityController::tunneledStartSize(2560, 1440, 100), (Size{2560, 1440}));
    EXPECT_EQ(QualityController::tunneledStartSize(1600, 1000, 300), (Size{1600, 1000}));
    EXPECT_EQ(QualityController::tunneledStartSize(2562, 1442, 101), (Size{1280, 720}));
    // 3002 / 2 = 1501 and 1690 / 2 = 845; clearing the lowest bit gives 1500 and 844.
    EXPECT_EQ(QualityController::tunneledStartSize(3002, 1690, 150), (Size{1500, 844}));
}

}  // namespace
}  // namespace tolvane
