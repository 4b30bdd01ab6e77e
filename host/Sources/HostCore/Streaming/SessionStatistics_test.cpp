/*
 * Checks the session statistics at two levels: the static pieces with fixed numbers, and whole
 * objects fed the way a session feeds them. The static tests cover the applied frame rate,
 * percentiles, sent rate and exact log lines, the last under a locale with a decimal comma. The
 * others call started and qualityStarted, then send changes, keyframe requests and passes, and
 * compare the lines, the status and the report. Times are passed in as plain numbers, so no test
 * waits or reads a clock.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <functional>

#include "HostCore/Streaming/SessionStatistics.h"

namespace tolvane {
namespace {

TEST(SessionStatistics, AppliedFps) {
    EXPECT_EQ(SessionStatistics::appliedFps({{0, 60}, {10, 30}}, 20), (std::pair<double, std::int64_t>{45, 30}));
    // The end lies before the second entry, so the average is that of 60 fps alone, yet the lowest
    // still comes from the whole timeline.
    EXPECT_EQ(SessionStatistics::appliedFps({{0, 60}, {10, 30}}, 5), (std::pair<double, std::int64_t>{60, 30}));
    // The record begins at 2 s: 2 s at 60 fps divided by the 2 s since then gives 60. Dividing by
    // the full 4 s would give 30.
    EXPECT_EQ(SessionStatistics::appliedFps({{2, 60}}, 4), (std::pair<double, std::int64_t>{60, 60}));
    // An end equal to the first entry leaves no time to average over.
    EXPECT_FALSE(SessionStatistics::appliedFps({{0, 60}, {10, 30}}, 0));
    EXPECT_FALSE(SessionStatistics::appliedFps({}, 20));
}

TEST(SessionStatistics, PercentileAndSentRate) {
    EXPECT_EQ(SessionStatistics::percentile({1, 2, 3, 4}, 0.5), 2);
    // 0.95 of 10 is 9.5, rounded up to the tenth value; nothing is interpolated between
    // neighbours.
    EXPECT_EQ(SessionStatistics::percentile({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0.95), 10);
    EXPECT_EQ(SessionStatistics::percentile({7}, 0), 7);
    EXPECT_EQ(SessionStatistics::percentile({}, 0.5), 0);

    // One million bytes in one second are 8000 kbit/s, with 1000 bits to the kbit.
    EXPECT_EQ(SessionStatistics::sentKbps(std::pair<std::int64_t, double>{0, 10}, 1000000, 11), 8000);
    EXPECT_EQ(SessionStatistics::sentKbps(std::pair<std::int64_t, double>{0, 10}, 1000000, 10.1), std::nullopt);
    EXPECT_EQ(SessionStatistics::sentKbps(std::pair<std::int64_t, double>{500, 10}, 100, 11), 0);
    EXPECT_EQ(SessionStatistics::sentKbps(std::nullopt, 100, 11), std::nullopt);
    EXPECT_EQ(SessionStatistics::sentKbps(std::pair<std::int64_t, double>{0, 10}, std::nullopt, 11), std::nullopt);
}

TEST(SessionStatistics, LinesUseTheCLocale) {
    // A locale with a decimal comma must not leak into the lines.
    const char* saved = std::setlocale(LC_NUMERIC, nullptr);
    // A copy, because the next setlocale call may overwrite the string the pointer refers to.
    const std::string previous = saved ? saved : "C";
    // Where this locale is not installed the call returns null and changes nothing, so the lines
    // are then checked under the previous one.
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");

    SessionStatistics::Sample s;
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
    // The rates are per second of a 5-second pass: 298 / 5 = 59.6 fps and 12500000 * 8 / 5 = 20
    // million bits. The sizes use 1024 bytes to the KB, so 204800 bytes are 200 KB.
    EXPECT_EQ(SessionStatistics::statsLine(s),
              "59.6 fps sent, 20.0 Mbps, avg 40 KB, max 200 KB, 1 keyframes, 2 keyframe requests, 9100 packets, "
              "3 send retries, 4 send failures, 5 frames skipped (encoder busy), 6 dropped (network behind), "
              "7 capture stalls");
    // A pass without frames must still give a full line, with an average of 0 KB.
    EXPECT_EQ(
        SessionStatistics::statsLine({}),
        "0.0 fps sent, 0.0 Mbps, avg 0 KB, max 0 KB, 0 keyframes, 0 keyframe requests, 0 packets, 0 send retries, "
        "0 send failures, 0 frames skipped (encoder busy), 0 dropped (network behind), 0 capture stalls");
    EXPECT_EQ(SessionStatistics::sampleText(59.6, 20.04), "60 fps, 20.0 Mbps");
    // The times are given out of order, so the result depends on the sorting. With three values
    // p50 is the second and p95 the third.
    EXPECT_EQ(
        SessionStatistics::latencyLine({3.5, 1.25, 2.0}, {900, 100, 400}, true),
        "capture to sealed p50 2.00 ms, p95 3.50 ms; packetize and seal p50 400 us, p95 900 us, max 900 us (3 frames)");
    // An empty list of packetising times prints zeros, and the frame count comes from the other
    // list.
    EXPECT_EQ(SessionStatistics::latencyLine({1}, {}, false),
              "capture to sealed p50 1.00 ms, p95 1.00 ms; packetize p50 0 us, p95 0 us, max 0 us (1 frames)");

    SessionReport r;
    r.start = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
    r.end = r.start + std::chrono::seconds(20);
    r.width = 1920;
    r.height = 1080;
    r.fps = 60;
    r.codec = "H.264";
    // Just under 20 Mbps, to show that the line cuts the bit rate to whole Mbps and does not round
    // it up.
    r.bitrateKbps = 19999;
    r.avgFps = 58.5;
    r.minFps = 58;
    r.avgMbps = 18.25;
    r.keyframeRequests = 1;
    r.skippedFrames = 3;
    // 20 s are a third of a minute, printed as 0.3, while the hiccup rate uses the unrounded value
    // and gives 3.00. 18.25 is exact in binary, a tie that goes to the even digit, 18.2.
    EXPECT_EQ(
        SessionStatistics::reportLine(r),
        "1920x1080@60 H.264 19 Mbps for 0.3 min: avg 58.5 fps (min 58.0), 18.2 Mbps, 1 hiccups (3.00/min), 3 skipped");
    r.bitrateKbps = 20000;
    // Half a second is raised to one second: one hiccup in 1/60 minute makes 60.00 per minute, and
    // the length itself prints as 0.0.
    r.end = r.start + std::chrono::milliseconds(500);
    EXPECT_EQ(
        SessionStatistics::reportLine(r),
        "1920x1080@60 H.264 20 Mbps for 0.0 min: avg 58.5 fps (min 58.0), 18.2 Mbps, 1 hiccups (60.00/min), 3 skipped");
    EXPECT_EQ(SessionStatistics::adaptationsLine(2, 52.25, 40), "2 quality changes; applied fps avg 52.2, min 40");
    EXPECT_EQ(SessionStatistics::adaptationsLine(1, std::nullopt, std::nullopt),
              "1 quality changes; applied fps avg 0.0, min 0");

    // The locale belongs to the whole process, so it is put back for the tests that follow. The
    // checks above are EXPECTs, which don't return early and skip this line.
    std::setlocale(LC_NUMERIC, previous.c_str());
}

// What a session feeds its statistics, and what comes out: the lines, the
// numbers the status shows and the report.
TEST(SessionStatistics, FedSamplesAndChangesYieldLinesStatusAndReport) {
    using Clock = std::chrono::system_clock;
    // A fixed start makes the end, 20 s later, and the averages over it exact.
    const Clock::time_point start(std::chrono::seconds(1000));
    const auto base = [&] {
        SessionReport r;
        r.start = start;
        r.end = start;
        r.client = "10.0.0.8";
        r.width = 1920;
        r.height = 1080;
        r.fps = 60;
        r.codec = "H.264";
        r.bitrateKbps = 20000;
        return r;
    };
    const auto window = [](std::int64_t frames, std::int64_t bytes) {
        SessionStatistics::Sample s;
        s.frames = frames;
        s.bytes = bytes;
        return s;
    };
    // One way of feeding the statistics and what must come out. The hiccups of the status and of
    // the report are kept apart because the status has a count even where no report exists. The
    // lineStarts are prefixes, so a case spells out just the part of a line it is about.
    struct Case {
        const char* name;
        std::function<std::vector<std::string>(SessionStatistics&)> feed;  // answers the lines logged
        std::optional<std::string> settings, lastSample;
        std::int64_t hiccups;
        bool companion;
        std::optional<double> avgFps;  // none: no report
        std::int64_t reportedHiccups;
        std::optional<double> appliedAvg;
        std::optional<std::int64_t> appliedMin;
        std::size_t adaptations;
        std::vector<std::string> lineStarts;
    };
    // The expected settings are split after \x97 because a hex escape takes in every hex digit
    // that follows, and the digits of 1080 would become part of it.
    const Case cases[] = {
        {"started, no pass yet: settings but no numbers and no report",
         [&](SessionStatistics& st) {
             st.started(base());
             return std::vector<std::string>{};
         },
         "1920\xC3\x97"
         "1080 \xC2\xB7 H.264",
         std::nullopt,
         0,
         false,
         std::nullopt,
         0,
         std::nullopt,
         std::nullopt,
         0,
         {}},
        {"passes without a start: numbers but no report",
         [&](SessionStatistics& st) { return st.sample(window(300, 12500000), false); },
         std::nullopt,
         "60 fps, 20.0 Mbps",
         0,
         false,
         std::nullopt,
         0,
         std::nullopt,
         std::nullopt,
         0,
         {"60.0 fps sent, 20.0 Mbps"}},
        {"keyframe requests belong to the pass after them; the first pass's are not hiccups",
         [&](SessionStatistics& st) {
             st.started(base());
             st.keyframeRequested();
             st.keyframeRequested();
             // This pass prints its 2 requests, but they are missing from the expected hiccups.
             auto lines = st.sample(window(300, 12500000), false);
             for (int i = 0; i < 3; ++i) st.keyframeRequested();
             // The expected average is 50 fps, this pass alone; both passes together would give
             // 55. The 3 requests since the first pass are the ones counted as hiccups.
             auto more = st.sample(window(250, 10000000), false);
             lines.insert(lines.end(), more.begin(), more.end());
             return lines;
         },
         "1920\xC3\x97"
         "1080 \xC2\xB7 H.264",
         "50 fps, 16.0 Mbps",
         3,
         false,
         50.0,
         3,
         std::nullopt,
         std::nullopt,
         0,
         {"60.0 fps sent, 20.0 Mbps, avg 40 KB, max 0 KB, 0 keyframes, 2 keyframe requests",
          "50.0 fps sent, 16.0 Mbps, avg 39 KB, max 0 KB, 0 keyframes, 3 keyframe requests"}},
        {"timed frames add the latency line, sealed",
         [&](SessionStatistics& st) {
             // Five frames in 5 s make 1 fps, and 5000 bytes are 0.008 Mbps, shown as 0.0. The
             // times are unsorted here too.
             auto w = window(5, 5000);
             w.readyMs = {3, 1, 2};
             w.packetizeUs = {10, 30, 20};
             return st.sample(w, true);
         },
         std::nullopt,
         "1 fps, 0.0 Mbps",
         0,
         false,
         std::nullopt,
         0,
         std::nullopt,
         std::nullopt,
         0,
         {"1.0 fps sent", "capture to sealed p50 2.00 ms, p95 3.00 ms; packetize and seal p50 20 us"}},
        {"a companion client's report carries the applied frame rate and the changes",
         [&](SessionStatistics& st) {
             st.started(base());
             // 60 fps holds from 0 to 10 s and 30 fps from there to the end at 20 s, which gives
             // the expected average of 45.
             st.qualityStarted(60, 0, 0, 100);
             st.adapted(10, 60, 30, 8000, "loss");
             // Counts as the second adaptation but leaves the timeline, and so the average and the
             // lowest rate, untouched.
             st.adapted(12, 30, 30, 6000, "late frames");  // the frame rate stays
             return st.sample(window(150, 5000000), false);
         },
         "1920\xC3\x97"
         "1080 \xC2\xB7 H.264",
         "30 fps, 8.0 Mbps",
         0,
         true,
         30.0,
         0,
         45.0,
         30,
         2,
         {"30.0 fps sent"}},
        {"another client's report leaves them out",
         [&](SessionStatistics& st) {
             st.started(base());
             st.qualityStarted(60, 0, 0, 100);
             // The change is recorded all the same; it is the companion flag passed to report that
             // keeps it out.
             st.adapted(10, 60, 30, 8000, "loss");
             return st.sample(window(150, 5000000), false);
         },
         "1920\xC3\x97"
         "1080 \xC2\xB7 H.264",
         "30 fps, 8.0 Mbps",
         0,
         false,
         30.0,
         0,
         std::nullopt,
         std::nullopt,
         0,
         {"30.0 fps sent"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object for each case, as counts and records would otherwise carry over.
        SessionStatistics st;
        const auto lines = c.feed(st);
        // Stops the test on a mismatch, because the loop below indexes both lists with the same i.
        ASSERT_EQ(lines.size(), c.lineStarts.size());
        for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(c.lineStarts[i])) << lines[i];

        HostStatus status;
        st.fillStatus(status);
        EXPECT_EQ(status.settings, c.settings);
        EXPECT_EQ(status.lastSample, c.lastSample);
        EXPECT_EQ(status.hiccups, c.hiccups);
        EXPECT_EQ(status.fps.has_value(), c.lastSample.has_value());

        const auto report = st.report(start + std::chrono::seconds(20), "client left", c.companion);
        ASSERT_EQ(report.has_value(), c.avgFps.has_value());
        // The cases that expect no report end here, after their lines and status were checked.
        if (!report) continue;
        EXPECT_EQ(report->avgFps, *c.avgFps);
        EXPECT_EQ(report->keyframeRequests, c.reportedHiccups);
        EXPECT_EQ(report->end, start + std::chrono::seconds(20));
        EXPECT_EQ(report->endReason, "client left");
        EXPECT_EQ(report->client, "10.0.0.8");
        EXPECT_EQ(report->appliedFpsAvg, c.appliedAvg);
        EXPECT_EQ(report->appliedFpsMin, c.appliedMin);
        // A missing list and an empty one both count as 0 here; the next test tells them apart.
        EXPECT_EQ(report->adaptations.value_or(std::vector<SessionReport::Adaptation>{}).size(), c.adaptations);
        const auto reportLines = st.reportLines(*report);
        ASSERT_FALSE(reportLines.empty());
        // Compares the first line alone, since a line on the quality changes may follow it.
        EXPECT_EQ(reportLines[0], SessionStatistics::reportLine(*report));
    }
}

TEST(SessionStatistics, QualityChangesAreTimedAndRounded) {
    SessionStatistics st;
    SessionReport base;
    base.start = std::chrono::system_clock::time_point(std::chrono::seconds(50));
    base.end = base.start;
    st.started(base);
    st.qualityStarted(60, 0, std::nullopt, 0);
    // The report lists 10.0, but the average uses the exact time: (10.04 * 60 + 9.96 * 30) / 20 =
    // 45.06, stored as 45.1. With the rounded time it would be 45.0.
    st.adapted(10.04, 60, 30, 8000, "loss");
    // Even an empty pass is enough for a report; without one there would be none.
    st.sample({}, false);
    const auto report = st.report(base.start + std::chrono::seconds(20), "", true);
    ASSERT_TRUE(report && report->adaptations);
    EXPECT_EQ(*report->adaptations, (std::vector<SessionReport::Adaptation>{{10.0, 30, 8000, "loss"}}));
    EXPECT_EQ(st.reportLines(*report).at(1), "1 quality changes; applied fps avg 45.1, min 30");

    // A new stream starts the record again.
    st.qualityStarted(30, 15, std::nullopt, 0);
    // No further pass is needed, because restarting the quality record leaves the accumulated
    // passes alone.
    const auto again = st.report(base.start + std::chrono::seconds(20), "", true);
    ASSERT_TRUE(again);
    // The old 60 fps stretch is gone: what counts is 30 fps from 15 s to 20 s.
    EXPECT_EQ(again->appliedFpsAvg, 30.0);
    // The list is present but empty, which differs from the missing list of a client that is no
    // companion.
    EXPECT_EQ(again->adaptations, std::vector<SessionReport::Adaptation>{});
    EXPECT_EQ(st.reportLines(*again).size(), 1u);
}

// The sent rate is measured between report points at least 0.2 s apart; the
// point moves on with each measurement, and is taken at the first total when
// there was none.
TEST(SessionStatistics, SentRateBetweenReportPoints) {
    // One call to sentSince: the total sent, the uptime, and the rate expected back.
    struct Step {
        std::optional<std::int64_t> bytes;
        double now;
        std::optional<std::int64_t> kbps;
    };
    struct Case {
        const char* name;
        std::optional<std::int64_t> startBytes;
        std::vector<Step> steps;
    };
    // In the first case the call at 11.1 comes 0.1 s after the point at 11, so that point stays
    // and the call at 12 measures 1000000 bytes over a full second. Had the point moved, the last
    // rate would be 0. In the second case the first total just sets the point, and 500000 bytes
    // more in the next second give 4000.
    const Case cases[] = {
        {"from the start", 0, {{1000000, 11, 8000}, {2000000, 11.1, std::nullopt}, {2000000, 12, 8000}}},
        {"without a sender at the start", std::nullopt, {{500000, 11, std::nullopt}, {1000000, 12, 4000}}},
        {"no total, no rate, point kept", 0, {{std::nullopt, 11, std::nullopt}, {1000000, 11, 8000}}},
        {"a total that went back counts nothing", 500, {{100, 11, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionStatistics st;
        // Every case starts at uptime 10, so a step at 11 measures one second.
        st.qualityStarted(60, 0, c.startBytes, 10);
        // The steps of a case share one object and must run in order, since each may move the
        // point the next one measures from.
        for (const auto& step : c.steps) EXPECT_EQ(st.sentSince(step.bytes, step.now), step.kbps) << step.now;
    }
}

}  // namespace
}  // namespace tolvane
