/*
 * Pins the arithmetic and exact wording of Session's statistics helpers with fixed inputs, without
 * starting a session. The first tests cover the averages, percentiles and rates, including input
 * that yields no value; the last formats whole lines under another numeric locale. That locale is
 * process-wide, so the test puts the earlier one back at its end.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "HostCore/Streaming/Session.h"

namespace tolvane {
namespace {

TEST(SessionStats, AppliedFps) {
    // Ten seconds at 60 and ten at 30 give (600 + 300) / 20 = 45.
    EXPECT_EQ(Session::appliedFps({{0, 60}, {10, 30}}, 20), (std::pair<double, std::int64_t>{45, 30}));
    // The step at 10 lies past the end, so it leaves the average at 60 yet still sets the minimum.
    EXPECT_EQ(Session::appliedFps({{0, 60}, {10, 30}}, 5), (std::pair<double, std::int64_t>{60, 30}));
    EXPECT_EQ(Session::appliedFps({{2, 60}}, 4), (std::pair<double, std::int64_t>{60, 60}));
    EXPECT_FALSE(Session::appliedFps({{0, 60}, {10, 30}}, 0));
    EXPECT_FALSE(Session::appliedFps({}, 20));
}

TEST(SessionStats, PercentileAndSentRate) {
    EXPECT_EQ(Session::percentile({1, 2, 3, 4}, 0.5), 2);
    // Nearest rank: 0.95 * 10 = 9.5 rounds up to the tenth value.
    EXPECT_EQ(Session::percentile({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0.95), 10);
    EXPECT_EQ(Session::percentile({7}, 0), 7);
    EXPECT_EQ(Session::percentile({}, 0.5), 0);

    // 1,000,000 bytes in one second are 8000 kbps; a span of 0.1 s is too short to give a rate.
    EXPECT_EQ(Session::sentKbps(std::pair<std::int64_t, double>{0, 10}, 1000000, 11), 8000);
    EXPECT_EQ(Session::sentKbps(std::pair<std::int64_t, double>{0, 10}, 1000000, 10.1), std::nullopt);
    // A counter that went backwards gives 0, not a negative rate.
    EXPECT_EQ(Session::sentKbps(std::pair<std::int64_t, double>{500, 10}, 100, 11), 0);
    EXPECT_EQ(Session::sentKbps(std::nullopt, 100, 11), std::nullopt);
    EXPECT_EQ(Session::sentKbps(std::pair<std::int64_t, double>{0, 10}, std::nullopt, 11), std::nullopt);
}

TEST(SessionStats, LinesUseTheCLocale) {
    // A locale with a decimal comma must not leak into the lines.
    const char* saved = std::setlocale(LC_NUMERIC, nullptr);
    // Copied because a later setlocale call may overwrite the string it returned.
    const std::string previous = saved ? saved : "C";
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");

    Session::Sample s;
    s.frames = 298;
    s.bytes = 12500000;
    s.idr = 1;
    s.maxFrame = 204800;
    s.packets = 9100;
    s.keyframeRequests = 2;
    s.sendRetries = 3;
    s.sendFailures = 4;
    s.skipped = 5;
    s.dropped = 6;
    s.captureStalls = 7;
    // Over the 5-second window, 298 frames make 59.6 fps and 12,500,000 bytes make 20.0 Mbps; the
    // average of 41,946 bytes is cut down to 40 KB.
    EXPECT_EQ(Session::statsLine(s),
              "59.6 fps sent, 20.0 Mbps, avg 40 KB, max 200 KB, 1 keyframes, 2 keyframe requests, 9100 packets, "
              "3 send retries, 4 send failures, 5 frames skipped (encoder busy), 6 dropped (network behind), "
              "7 capture stalls");
    EXPECT_EQ(
        Session::statsLine({}),
        "0.0 fps sent, 0.0 Mbps, avg 0 KB, max 0 KB, 0 keyframes, 0 keyframe requests, 0 packets, 0 send retries, "
        "0 send failures, 0 frames skipped (encoder busy), 0 dropped (network behind), 0 capture stalls");
    EXPECT_EQ(Session::sampleText(59.6, 20.04), "60 fps, 20.0 Mbps");
    EXPECT_EQ(
        Session::latencyLine({3.5, 1.25, 2.0}, {900, 100, 400}, true),
        "capture to sealed p50 2.00 ms, p95 3.50 ms; packetize and seal p50 400 us, p95 900 us, max 900 us (3 frames)");
    // The frame count comes from the first list, so an empty second list only zeroes its own
    // figures.
    EXPECT_EQ(Session::latencyLine({1}, {}, false),
              "capture to sealed p50 1.00 ms, p95 1.00 ms; packetize p50 0 us, p95 0 us, max 0 us (1 frames)");

    SessionReport r;
    r.start = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
    r.end = r.start + std::chrono::seconds(20);
    r.width = 1920;
    r.height = 1080;
    r.fps = 60;
    r.codec = "H.264";
    r.bitrateKbps = 19999;
    r.avgFps = 58.5;
    r.minFps = 58;
    r.avgMbps = 18.25;
    r.keyframeRequests = 1;
    r.skippedFrames = 3;
    // 19999 kbps is cut to 19 Mbps, and one keyframe request in a third of a minute is 3.00
    // hiccups a minute.
    EXPECT_EQ(
        Session::reportLine(r),
        "1920x1080@60 H.264 19 Mbps for 0.3 min: avg 58.5 fps (min 58.0), 18.2 Mbps, 1 hiccups (3.00/min), 3 skipped");
    r.bitrateKbps = 20000;
    r.end = r.start + std::chrono::milliseconds(500);
    // Half a second counts as a full one for the rate, hence 60.00 a minute and not 120.
    EXPECT_EQ(
        Session::reportLine(r),
        "1920x1080@60 H.264 20 Mbps for 0.0 min: avg 58.5 fps (min 58.0), 18.2 Mbps, 1 hiccups (60.00/min), 3 skipped");
    EXPECT_EQ(Session::adaptationsLine(2, 52.25, 40), "2 quality changes; applied fps avg 52.2, min 40");
    EXPECT_EQ(Session::adaptationsLine(1, std::nullopt, std::nullopt), "1 quality changes; applied fps avg 0.0, min 0");

    std::setlocale(LC_NUMERIC, previous.c_str());
}

}  // namespace
}  // namespace tolvane
