#include "HostCore/Media/VideoPresetPolicy.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tolvane {
namespace {

using P = EncoderPreset;

// A simulated machine: the encode time of each preset in milliseconds,
// scaled by a load factor the test may change over time.
struct Machine {
    std::array<double, encoderPresetCount> ms;
    double load = 1.0;
    double cost(P p) const { return ms[static_cast<std::size_t>(p)] * load / 1000.0; }
};

struct SimRun {
    std::vector<std::pair<int, P>> changes;  // frame, new preset
    int overBudget = 0;                      // frames whose encode exceeded the interval
};

// Feeds `frames` encodes at `fps`; `before(frame)` may change the machine.
SimRun simulate(VideoPresetPolicy& policy, Machine& machine, int fps, int frames,
             const std::function<void(int)>& before = {}) {
    SimRun run;
    for (int i = 0; i < frames; ++i) {
        if (before) before(i);
        const double t = machine.cost(policy.preset());
        if (t > 1.0 / fps) ++run.overBudget;
        if (auto next = policy.noteEncode(t, fps)) run.changes.emplace_back(i, *next);
    }
    return run;
}

TEST(VideoPresetPolicy, ClimbsAtStartToTheSlowestPresetInsideTheBudget) {
    struct Case {
        const char* name;
        int fps;
        Machine machine;
        P settled;
    };
    const Case cases[] = {
        // At 60 fps the budget is half of 16.7 ms: "faster" (6 ms) fits, "fast" (9 ms) does not.
        {"60 fps", 60, {{2, 3, 4, 6, 9, 14}}, P::faster},
        // At 30 fps 16.7 ms: everything up to "medium" fits.
        {"30 fps", 30, {{2, 3, 4, 6, 9, 14}}, P::medium},
        // A slow machine: even ultrafast runs long; it stays there.
        {"slow machine", 60, {{20, 30, 40, 60, 90, 140}}, P::ultrafast},
        // A machine where only ultrafast fits.
        {"only ultrafast", 60, {{7, 11, 14, 20, 30, 40}}, P::ultrafast},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoPresetPolicy policy;
        Machine machine = c.machine;
        const SimRun run = simulate(policy, machine, c.fps, c.fps * 120);
        EXPECT_EQ(policy.preset(), c.settled);
        // The climb is quick: half a second a step, the preset reached within four seconds...
        int reachedAt = -1;
        for (const auto& [frame, preset] : run.changes)
            if (preset == c.settled && reachedAt < 0) reachedAt = frame;
        if (c.settled != P::ultrafast) {
            ASSERT_GE(reachedAt, 0);
            EXPECT_LT(reachedAt, c.fps * 4);
        }
        // ...and later tries of the next slower preset become rarer: no
        // more than a handful in two minutes.
        EXPECT_LE(run.changes.size(), 16u);
    }
}

TEST(VideoPresetPolicy, StepsDownWhenEncodesRunLongAndBackUpWhenCheapAgain) {
    VideoPresetPolicy policy;
    Machine machine{{2, 3, 4, 6, 9, 14}};
    simulate(policy, machine, 60, 600);
    ASSERT_EQ(policy.preset(), P::faster);

    // Other work takes the machine: encodes take three times as long.
    int settledAt = -1;
    const SimRun busy = simulate(policy, machine, 60, 60 * 20, [&](int i) {
        machine.load = 3.0;
        if (settledAt < 0 && machine.cost(policy.preset()) <= 0.5 / 60) settledAt = i;
    });
    // Only ultrafast (6 ms) stays inside 8.3 ms now; it is reached one window
    // per step, within two seconds.
    EXPECT_EQ(policy.preset(), P::ultrafast);
    ASSERT_GE(settledAt, 0);
    EXPECT_LT(settledAt, 120);
    EXPECT_EQ(busy.changes.size(), 3u);

    machine.load = 1.0;
    simulate(policy, machine, 60, 60 * 60);
    EXPECT_EQ(policy.preset(), P::faster);
}

TEST(VideoPresetPolicy, KeyframesSettleFramesAndSingleOutliersAreNotJudged) {
    VideoPresetPolicy::Tuning tuning;
    VideoPresetPolicy policy(P::veryfast, tuning);
    // Slow keyframes and one slow frame per window change nothing.
    for (int i = 0; i < 600; ++i) {
        const bool keyframe = i % 30 == 0;
        const double t = keyframe ? 0.050 : (i % 60 == 7 ? 0.040 : 0.006);
        EXPECT_FALSE(policy.noteEncode(t, 60, keyframe)) << i;
    }
    EXPECT_EQ(policy.preset(), P::veryfast);
    EXPECT_DOUBLE_EQ(policy.lastP95(), 0.006);

    // The first encodes after a change are not judged either.
    VideoPresetPolicy fresh(P::fast, tuning);
    std::optional<P> step;
    for (int i = 0; i < 30 && !step; ++i) step = fresh.noteEncode(0.012, 60);
    ASSERT_TRUE(step);
    EXPECT_EQ(*step, P::faster);
    for (int i = 0; i < tuning.settleFrames; ++i) EXPECT_FALSE(fresh.noteEncode(1.0, 60));
    EXPECT_FALSE(fresh.climbing());
}

TEST(VideoPresetPolicy, StartIsClampedAndTheSlowestIsNeverPassed) {
    VideoPresetPolicy::Tuning tuning;
    tuning.slowest = P::veryfast;
    VideoPresetPolicy policy(P::medium, tuning);
    EXPECT_EQ(policy.preset(), P::veryfast);
    for (int i = 0; i < 6000; ++i) EXPECT_FALSE(policy.noteEncode(0.0001, 60));
}

}  // namespace
}  // namespace tolvane
