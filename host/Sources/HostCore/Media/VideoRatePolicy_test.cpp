#include "HostCore/Media/VideoRatePolicy.h"

#include "HostCore/Media/EncodeTimeWindow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace tolvane {
namespace {

// Encode times in milliseconds as a function of the stream's time in
// seconds: a machine whose load the case describes.
using EncodeSeries = std::function<double(double t, int frame)>;

struct RateChange {
    double at;  // stream seconds
    int fps;
    bool operator==(const RateChange&) const = default;
};

struct RateRun {
    std::vector<RateChange> changes;
    int finalFps = 0;
};

// What comes with an encode besides its time: a keyframe the client asked
// for, or a new encoder's first frame (a keyframe too).
enum class Event { none, keyframe, newEncoder };
using Events = std::function<Event(int frame)>;

// A keyframe every `every` frames from a running encoder.
Events keyframesEvery(int every) {
    return [every](int frame) { return frame % every == 0 ? Event::keyframe : Event::none; };
}

// A new encoder every `every` frames, from the first.
Events newEncoderEvery(int every) {
    return [every](int frame) { return frame % every == 0 ? Event::newEncoder : Event::none; };
}

// Feeds `seconds` of encodes at the rate the policy answers, on a
// simulated clock: each encode moves the stream's time one interval on.
RateRun feedEncodes(VideoRatePolicy& policy, double seconds, const EncodeSeries& series, double from = 0,
                    bool mayLower = true, const Events& events = keyframesEvery(300)) {
    RateRun run;
    double t = from;
    for (int frame = 0; t < from + seconds; ++frame) {
        const double ms = series(t, frame);
        const Event event = events(frame);
        if (event == Event::newEncoder) policy.encoderStarted();
        if (auto next = policy.noteEncode(ms / 1000, event != Event::none, mayLower))
            run.changes.push_back({t, *next});
        t += 1.0 / policy.fps();
    }
    run.finalFps = policy.fps();
    return run;
}

// A steady encode time with one slower encode in every fifty
// (never two in one window): an ordinary machine's noise.
EncodeSeries steadyEncodes(double ms, double slow = 0) {
    return [ms, slow](double, int frame) { return frame % 50 == 7 ? ms + slow : ms; };
}

// Encodes that a busy machine slows now and then: one in `every` takes
// `slow` ms, several in each window, so they are its slowest 5 %.
EncodeSeries burstyEncodes(double ms, double slow, int every) {
    return [=](double, int frame) { return frame % every == 1 ? slow : ms; };
}

// `ms` with a stretch of `slow` ms lasting `seconds` every `every` seconds
// of the stream (a neighbour busy now and then).
EncodeSeries slowStretches(double ms, double slow, double seconds, double every) {
    return [=](double t, int) { return std::fmod(t, every) >= every - seconds ? slow : ms; };
}

// A new encoder every 300 frames (with newEncoderEvery(300)): its first
// encodes after its keyframe run long, as measured at 4K, then it settles
// at `ms`.
EncodeSeries newEncoders(double ms) {
    return [ms](double, int frame) {
        const double warmup[] = {0, 230, 140, 45, 35};
        const int since = frame % 300;
        return since > 0 && since < 5 ? warmup[since] : ms;
    };
}

TEST(VideoRatePolicy, PicksASteadyRateTheEncodesFitOrKeepsTheAskedOne) {
    struct Case {
        const char* name;
        int asked;
        EncodeSeries series;
        int settled;        // the rate after ten seconds
        std::size_t changes;  // how many changes it took
        Events events = keyframesEvery(300);
    };
    const Case cases[] = {
        {"fits the interval: full rate", 60, steadyEncodes(12, 20), 60, 0},
        {"a slow encode now and then is not judged", 60, steadyEncodes(14, 40), 60, 0},
        // 4K60 with a busy neighbour: 17.5 ms fits 50 fps (18 ms at 0.9).
        {"4K60 with a neighbour", 60, steadyEncodes(17.5, 3), 50, 1},
        {"a little slower: 45", 60, steadyEncodes(18.5, 3), 45, 1},
        // HEVC 1080p60 on four cores.
        {"HEVC on four cores", 60, steadyEncodes(25, 4), 35, 1},
        {"hopeless: half the asked rate at the least", 60, steadyEncodes(80), 30, 1},
        {"a 30 fps stream lowers too", 30, steadyEncodes(40), 20, 1},
        {"just over the interval", 60, steadyEncodes(16.9), 50, 1},
        // 4K60 with a busy neighbour as measured: 16.6 ms on average, one
        // encode in six at 22 ms. 50 fps keeps them all (each done within
        // 1.1 intervals, the next catching up); judging 22 ms against the
        // interval alone would send 40.
        {"a neighbour slows some encodes: the mean fits 50", 60, burstyEncodes(15.5, 22, 6), 50, 1},
        {"the mean fits 50 only without its slow encodes: 45", 60, burstyEncodes(17.5, 26, 6), 45, 1},
        {"the mean fits 40 alone", 60, burstyEncodes(19.5, 28, 6), 40, 1},
        // The mean fits 60, but one encode in eight takes more than two
        // intervals (the picture behind it would be skipped), and at 50 or
        // 45 more than 1.35 intervals.
        {"slow encodes that would make it skip: lowered though the mean fits", 60, burstyEncodes(11, 40, 8), 30, 1},
        {"a new encoder's first encodes are not judged", 60, newEncoders(12), 60, 0, newEncoderEvery(300)},
        {"nor do they take a lowered rate further down", 60, newEncoders(16.6), 50, 1, newEncoderEvery(300)},
        // Keyframes the client asks of the running encoder cost their own
        // encode alone: the encodes between them are judged.
        {"4K60 with a neighbour, a keyframe every 20 frames", 60, steadyEncodes(17.5, 3), 50, 1, keyframesEvery(20)},
        {"a keyframe every 20 frames keeps a rate that fits", 60, steadyEncodes(12, 20), 60, 0, keyframesEvery(20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoRatePolicy policy(c.asked);
        const RateRun run = feedEncodes(policy, 10, c.series, 0, true, c.events);
        EXPECT_EQ(run.finalFps, c.settled);
        EXPECT_EQ(run.changes.size(), c.changes);
        // A lowered rate is decided from the first windows (one whose mean
        // passes the interval, or two past the margin within it): within a
        // second and a half.
        if (!run.changes.empty()) {
            EXPECT_LT(run.changes.front().at, 1.5);
        }
        EXPECT_EQ(policy.lowered(), c.settled < c.asked);
    }
}

TEST(EncodeTimeWindow, KeepsTheRateThatComesOutOfItsEncodesWithPicturesAtTheStreamsRate) {
    const auto ms = [](std::initializer_list<std::pair<int, double>> runs) {
        std::vector<double> v;
        for (const auto& [count, each] : runs) v.insert(v.end(), std::size_t(count), each);
        return v;
    };
    struct Case {
        const char* name;
        int fps;
        std::vector<double> encodesMs;
        double kept;
    };
    const Case cases[] = {
        {"all within the interval: the stream's rate", 30, ms({{20, 20}}), 30},
        {"each past the interval: one frame an encode", 30, ms({{20, 50}}), 20},
        {"each past it by a little", 30, ms({{20, 36}}), 1000.0 / 36},
        // Picture 0 takes 90 ms: pictures 1 and 2 came meanwhile, 2 is
        // taken and 1 skipped. 20 frames in 21 intervals.
        {"one encode past two intervals skips a picture", 30, ms({{1, 90}, {19, 20}}), 20.0 / 21 * 30},
        // One of 1.5 intervals holds the next ones back until the faster
        // ones after it catch up: none is skipped.
        {"one encode past the interval is caught up", 30, ms({{1, 50}, {19, 30}}), 30},
        {"a 60 fps window", 60, ms({{30, 10}}), 60},
        // The shortest windows: the next encode still waits for its picture.
        {"encodes that take no time", 30, ms({{20, 0}}), 30},
        {"a window of one encode", 30, ms({{1, 10}}), 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EncodeTimeWindow window(int(c.encodesMs.size()), 0);
        std::optional<EncodeTimeWindow::Judged> judged;
        for (const double t : c.encodesMs) {
            ASSERT_FALSE(judged);
            judged = window.add(t / 1000, c.fps);
        }
        ASSERT_TRUE(judged);
        EXPECT_NEAR(judged->kept, c.kept, 0.01);
    }
}

TEST(VideoRatePolicy, AnEncoderTooSlowForTheLowestRateIsToldAsTheRateItKeeps) {
    struct Case {
        const char* name;
        EncodeSeries series;
        int kept;             // the rate told after ten seconds
        std::size_t changes;  // how many times it was told (after the fall to the lowest rate)
    };
    const Case cases[] = {
        {"hopeless: 80 ms an encode", steadyEncodes(80), 12, 1},
        {"50 ms", steadyEncodes(50), 20, 1},
        {"36 ms", steadyEncodes(36), 27, 1},
        // 29.4 fps come out: told as the lowest rate, within a frame.
        {"just past the lowest rate's interval", steadyEncodes(34), 30, 0},
        {"within the lowest rate's interval", steadyEncodes(30), 30, 0},
        // The mean fits 30 fps, but an encode of 90 ms in every ten makes
        // the encoder skip a picture each time: 20 frames in 22 intervals.
        {"slow encodes that skip at the lowest rate too", burstyEncodes(20, 90, 10), 27, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoRatePolicy policy(60);
        std::vector<int> told;
        for (int frame = 0; frame < 600; ++frame) {
            const int before = policy.kept();
            policy.noteEncode(c.series(0, frame) / 1000, frame % 300 == 0);
            if (policy.kept() != before && before <= 30) told.push_back(policy.kept());
        }
        EXPECT_EQ(policy.fps(), 30);  // the capture keeps the lowest rate
        EXPECT_EQ(policy.kept(), c.kept);
        EXPECT_EQ(told.size(), c.changes) << ::testing::PrintToString(told);
        EXPECT_TRUE(policy.lowered());
    }
}

TEST(VideoRatePolicy, TheRateKeptBelowTheLowestIsToldHigherOnlyAfterARunOfWindows) {
    VideoRatePolicy policy(60);
    // 50 ms encodes: 20 fps of the lowest 30.
    ASSERT_EQ(feedEncodes(policy, 10, steadyEncodes(50)).finalFps, 30);
    ASSERT_EQ(policy.kept(), 20);
    // The load eases a little: 40 ms (25 fps) and no more told at once.
    std::vector<int> told;
    for (int frame = 0; frame < 20 * 16; ++frame) {
        const int before = policy.kept();
        const auto pace = policy.noteEncode(0.040);
        EXPECT_FALSE(pace);
        if (policy.kept() != before) told.push_back(policy.kept());
    }
    EXPECT_EQ(told, std::vector<int>{25});
    // Worse again: told at once.
    feedEncodes(policy, 2, steadyEncodes(60));
    EXPECT_EQ(policy.kept(), 16);
    // A load that swings from one window to the next (about 20 fps kept,
    // then 25, by turns) is told as its lower figures, not at each swing.
    {
        VideoRatePolicy swinging(60);
        told.clear();
        for (int frame = 0; frame < 30 * 20; ++frame) {
            const int before = swinging.kept();
            swinging.noteEncode((frame / 20) % 2 == 0 ? 0.040 : 0.050);
            if (swinging.kept() != before && before <= 30) told.push_back(swinging.kept());
        }
        EXPECT_LE(told.size(), 3u) << ::testing::PrintToString(told);
        EXPECT_TRUE(std::is_sorted(told.rbegin(), told.rend())) << ::testing::PrintToString(told);
        EXPECT_LT(swinging.kept(), 25);  // not the upper figure
    }
    // The load leaves: the whole lowest rate after a run of windows, and
    // then the pace rises as it does from any lowered rate.
    const RateRun eased = feedEncodes(policy, 20, steadyEncodes(12));
    EXPECT_EQ(eased.finalFps, 60);
    EXPECT_EQ(policy.kept(), 60);
    EXPECT_FALSE(policy.lowered());
    // The owner's own rate starts judging anew: nothing kept below it.
    feedEncodes(policy, 5, steadyEncodes(50));
    EXPECT_LT(policy.kept(), 30);
    policy.setAsked(30);
    EXPECT_EQ(policy.kept(), 30);
}

TEST(VideoRatePolicy, ReturnsToTheAskedRateWhenEncodesFitAgainWithHysteresis) {
    struct Phase {
        double seconds;
        EncodeSeries series;
        int expected;  // the rate at the phase's end
    };
    struct Case {
        const char* name;
        std::vector<Phase> phases;
        std::vector<int> rates;  // every change, in order
    };
    const Case cases[] = {
        {"the neighbour leaves",
         {{5, steadyEncodes(17.5, 2), 50}, {10, steadyEncodes(9, 2), 60}},
         {50, 60}},
        // 15.8 ms would keep 55 and 60 fps, but does not fit them with the
        // margin a rise needs: the rate stays where it is rather than
        // flapping.
        {"inside the band: no rise",
         {{5, steadyEncodes(17.5, 2), 50}, {20, steadyEncodes(15.8, 2), 50}},
         {50}},
        {"partly better: one step up to what fits",
         {{5, steadyEncodes(19, 2), 45}, {10, steadyEncodes(16, 2), 50}},
         {45, 50}},
        // A slow stretch took the rate below what the encoder keeps once
        // it passes: it comes back to the rate the encodes fit.
        {"a slow stretch passes: back to what the encoder keeps",
         {{5, steadyEncodes(17.5, 2), 50}, {3, steadyEncodes(21, 2), 40}, {15, steadyEncodes(16.5, 2), 50}},
         {50, 40, 50}},
        // A busy neighbour's slow three quarters of a second now and then
        // (one window past the margin), the encodes still within the
        // interval: the rate stays.
        {"a slow window now and then is not a fall",
         {{5, steadyEncodes(17.5, 2), 50}, {20, slowStretches(16.5, 19.5, 0.75, 3), 50}},
         {50}},
        // Two windows in a row past the margin are.
        {"a slow second is",
         {{5, steadyEncodes(17.5, 2), 50}, {20, slowStretches(16.5, 19.6, 1.5, 3), 45}},
         {50, 45}},
        {"worse again: lower still",
         {{5, steadyEncodes(17.5, 2), 50}, {5, steadyEncodes(21, 2), 40}},
         {50, 40}},
        // Some encodes stay slower than the full rate's interval's margin
        // but within the interval: they do not hold the rate down.
        {"the neighbour leaves, slow encodes now and then stay",
         {{5, burstyEncodes(15.5, 22, 6), 50}, {10, burstyEncodes(9, 16, 8), 60}},
         {50, 60}},
        // Cheap on average, but one encode in eight would hold the next
        // picture back by most of an interval at 60 fps.
        {"cheap on average but slow now and then: no rise",
         {{5, burstyEncodes(15.5, 22, 6), 50}, {20, burstyEncodes(9, 28, 8), 50}},
         {50}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoRatePolicy policy(60);
        std::vector<int> rates;
        double t = 0;
        for (const Phase& p : c.phases) {
            const RateRun run = feedEncodes(policy, p.seconds, p.series, t);
            for (const RateChange& change : run.changes) rates.push_back(change.fps);
            EXPECT_EQ(run.finalFps, p.expected) << "after " << t + p.seconds << " s";
            t += p.seconds;
        }
        EXPECT_EQ(rates, c.rates);
    }
}

TEST(VideoRatePolicy, ARiseThatCannotBeHeldIsTriedAgainOnlyAfterLongerRuns) {
    // The neighbour comes back each time the rate rises: load that follows
    // the rate (cheap at 50 fps, too dear at 60).
    VideoRatePolicy policy(60);
    const EncodeSeries series = [&](double, int) { return policy.fps() == 60 ? 18.0 : 10.0; };
    const RateRun run = feedEncodes(policy, 120, series);
    std::vector<double> rises;
    for (const RateChange& change : run.changes)
        if (change.fps == 60) rises.push_back(change.at);
    ASSERT_GE(rises.size(), 3u);
    // Each wait at the lowered rate is about twice the one before it.
    for (std::size_t i = 2; i < rises.size(); ++i) {
        const double before = rises[i - 1] - rises[i - 2], now = rises[i] - rises[i - 1];
        EXPECT_GT(now, 1.6 * before) << "rise " << i;
    }
    // Two minutes hold few changes: the stream is mostly steady.
    EXPECT_LE(run.changes.size(), 12u);
}

TEST(VideoRatePolicy, DoesNotLowerWhileAFasterPresetIsLeftAndFollowsTheAskedRate) {
    VideoRatePolicy policy(60);
    EXPECT_TRUE(feedEncodes(policy, 5, steadyEncodes(25), 0, false).changes.empty());
    EXPECT_EQ(policy.fps(), 60);
    // The fastest preset is reached: now the rate falls.
    ASSERT_EQ(feedEncodes(policy, 5, steadyEncodes(25)).finalFps, 35);

    // The owner asks for less than the encoder keeps: that is the rate.
    policy.setAsked(30);
    EXPECT_EQ(policy.fps(), 30);
    EXPECT_FALSE(policy.lowered());
    // And for more again: the encoder's own limit was given up with the
    // lower asked rate, so it is judged anew from the full rate.
    policy.setAsked(60);
    EXPECT_EQ(policy.fps(), 60);
    EXPECT_EQ(feedEncodes(policy, 5, steadyEncodes(25)).finalFps, 35);

    // The owner lowers its rate while the encoder's limit is lower still:
    // the limit stays.
    policy.setAsked(50);
    EXPECT_EQ(policy.fps(), 35);
    EXPECT_TRUE(policy.lowered());
}

}  // namespace
}  // namespace tolvane
