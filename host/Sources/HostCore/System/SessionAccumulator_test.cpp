/*
 * Checks how SessionAccumulator folds five-second windows of counts into the averages, extremes
 * and totals of a SessionReport. add() takes the windows and fill() writes the result; the tests
 * go from no window to one to three, because the first window is treated differently once others
 * follow it.
 */
#include <gtest/gtest.h>

#include "HostCore/System/SessionReport.h"

namespace tolvane {
namespace {

// Turns rates back into the counts of a five-second window: 30 fps gives 150 frames, and 8 Mbps
// gives 5,000,000 bytes.
SessionAccumulator::Window window(std::int64_t fps, double mbps, std::int64_t requests = 0) {
    SessionAccumulator::Window w;
    w.frames = fps * 5;
    w.bytes = static_cast<std::int64_t>(mbps * 1000000 * 5 / 8);
    w.keyframeRequests = requests;
    return w;
}

TEST(SessionAccumulator, NoWindowWritesNothing) {
    SessionAccumulator acc;
    SessionReport r;
    // A marker that shows fill() leaves the report untouched when it answers false.
    r.avgFps = 7;
    EXPECT_FALSE(acc.fill(r));
    EXPECT_EQ(r.avgFps, 7);
}

TEST(SessionAccumulator, SingleWindowIsTheWholeRecord) {
    SessionAccumulator acc;
    auto w = window(30, 8, 4);
    w.maxFrame = 2047;
    w.captureStalls = 2;
    w.longestCaptureStallMs = 250;
    w.sendFailures = 3;
    w.skipped = 1;
    const auto rates = acc.add(w);
    EXPECT_DOUBLE_EQ(rates.first, 30);
    EXPECT_DOUBLE_EQ(rates.second, 8);
    SessionReport r;
    ASSERT_TRUE(acc.fill(r));
    EXPECT_DOUBLE_EQ(r.avgFps, 30);
    EXPECT_DOUBLE_EQ(r.minFps, 30);
    EXPECT_DOUBLE_EQ(r.avgMbps, 8);
    EXPECT_DOUBLE_EQ(r.peakMbps, 8);
    EXPECT_EQ(r.keyframeRequests, 0);  // the first window's requests are dropped
    EXPECT_EQ(r.maxFrameKB, 1);        // 2047 bytes
    EXPECT_EQ(r.sendFailures, 3);
    EXPECT_EQ(r.skippedFrames, 1);
    EXPECT_EQ(r.captureStalls, 2);
    EXPECT_EQ(r.longestCaptureStallMs, 250);
}

TEST(SessionAccumulator, FirstWindowIsLeftOutOfAveragesWhenOthersFollow) {
    SessionAccumulator acc;
    acc.add(window(10, 1, 5));
    auto second = window(60, 12, 2);
    second.captureStalls = 1;
    second.longestCaptureStallMs = 40;
    acc.add(second);
    auto third = window(58, 10, 1);
    third.captureStalls = 1;
    third.longestCaptureStallMs = 90;
    third.maxFrame = 4096;
    acc.add(third);
    SessionReport r;
    ASSERT_TRUE(acc.fill(r));
    // The first window's 10 fps and 1 Mbps are left out: (60 + 58) / 2 = 59 and (12 + 10) / 2 =
    // 11.
    EXPECT_DOUBLE_EQ(r.avgFps, 59);
    EXPECT_DOUBLE_EQ(r.minFps, 58);
    EXPECT_DOUBLE_EQ(r.avgMbps, 11);
    EXPECT_DOUBLE_EQ(r.peakMbps, 12);
    // 2 + 1, without the first window's 5.
    EXPECT_EQ(r.keyframeRequests, 3);
    EXPECT_EQ(r.captureStalls, 2);
    // Stall counts add up, but the longest stall is the larger of 40 and 90.
    EXPECT_EQ(r.longestCaptureStallMs, 90);
    EXPECT_EQ(r.maxFrameKB, 4);
    EXPECT_EQ(acc.samples.size(), 3u);
}

}  // namespace
}  // namespace tolvane
