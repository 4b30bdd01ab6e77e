#include "HostCore/Media/VideoPresetPolicy.h"

#include <gtest/gtest.h>

#include <cmath>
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

// Feeds `frames` encodes at `fps` on `threads` threads; `before(frame)` may
// change the machine.
SimRun simulate(VideoPresetPolicy& policy, Machine& machine, int fps, int frames,
             const std::function<void(int)>& before = {}, int threads = 1) {
    SimRun run;
    for (int i = 0; i < frames; ++i) {
        if (before) before(i);
        const double t = machine.cost(policy.preset());
        if (t > 1.0 / fps) ++run.overBudget;
        if (auto next = policy.noteEncode(t, fps, false, threads)) run.changes.emplace_back(i, *next);
    }
    return run;
}

// Every preset allowed and no processor budget: the time share alone decides.
VideoPresetPolicy::Tuning timeOnly() {
    VideoPresetPolicy::Tuning tuning;
    tuning.slowest = P::medium;
    tuning.upMachine = tuning.downMachine = 1000;
    return tuning;
}

// The default tuning on a machine of `cores` processors: a slower preset is
// tried below a tenth of them, a faster one taken above 0.16 of them.
VideoPresetPolicy::Tuning onCores(int cores) {
    VideoPresetPolicy::Tuning tuning;
    tuning.cores = cores;
    return tuning;
}

TEST(VideoPresetPolicy, ClimbsAtStartToTheSlowestPresetInsideTheBudget) {
    struct Case {
        const char* name;
        int fps;
        Machine machine;
        P settled;
        int threads = 1;
        VideoPresetPolicy::Tuning tuning = {};
    };
    const Case cases[] = {
        // At 60 fps the time budget is half of 16.7 ms: "faster" (6 ms) fits, "fast" (9 ms) does not.
        {"60 fps", 60, {{2, 2.5, 3, 4, 6, 9, 14}}, P::faster, 1, timeOnly()},
        // At 30 fps 16.7 ms: everything up to "medium" fits.
        {"30 fps", 30, {{2, 2.5, 3, 4, 6, 9, 14}}, P::medium, 1, timeOnly()},
        // A slow machine: even ultrafast runs long; it stays there.
        {"slow machine", 60, {{20, 25, 30, 40, 60, 90, 140}}, P::ultrafast, 1, onCores(8)},
        // A machine where only ultrafast fits.
        {"only ultrafast", 60, {{7, 9, 11, 14, 20, 30, 40}}, P::ultrafast, 1, onCores(8)},
        // By default nothing slower than veryfast, which buys the most picture per processor time.
        {"30 fps, default slowest", 30, {{2, 2.5, 3, 4, 6, 9, 14}}, P::veryfast, 1, onCores(8)},
        // The processor budget, a share of the machine: at 60 fps on one
        // thread ultrafast+hex's 3.5 ms are 0.21 cores, past the 0.2 a
        // slower preset may start from on two processors, though they fit
        // the time share.
        {"60 fps, one thread, two processors", 60, {{3, 3.5, 4.5, 6, 8, 9, 14}}, P::ultrafastHex, 1, onCores(2)},
        // On eight processors the same machine climbs to veryfast.
        {"60 fps, one thread, eight processors", 60, {{3, 3.5, 4.5, 6, 8, 9, 14}}, P::veryfast, 1, onCores(8)},
        // On two threads ultrafast takes 0.24 cores and ultrafast+hex 0.30,
        // the most three processors give a climb, though 3 ms fit the time share.
        {"60 fps, two threads, three processors", 60, {{2, 2.5, 3, 4, 6, 9, 14}}, P::ultrafastHex, 2, onCores(3)},
        // On four threads ultrafast already takes 0.48 cores of four: it stays.
        {"60 fps, four threads", 60, {{2, 2.5, 3, 4, 6, 9, 14}}, P::ultrafast, 4, onCores(4)},
        // One processor: ultrafast's 0.18 cores are more than its budget,
        // and there is nothing faster.
        {"one processor", 60, {{3, 3.5, 4.5, 6, 8, 9, 14}}, P::ultrafast, 1, onCores(1)},
        // A small picture at 30 fps on one thread climbs within both budgets.
        {"30 fps small", 30, {{1, 1.2, 1.5, 2, 3, 4.5, 7}}, P::veryfast, 1, onCores(2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoPresetPolicy policy(P::ultrafast, c.tuning);
        Machine machine = c.machine;
        const SimRun run = simulate(policy, machine, c.fps, c.fps * 120, {}, c.threads);
        EXPECT_EQ(policy.preset(), c.settled);
        // The climb is quick: under a second and a half a step, the preset
        // reached within ten seconds...
        int reachedAt = -1;
        for (const auto& [frame, preset] : run.changes)
            if (preset == c.settled && reachedAt < 0) reachedAt = frame;
        if (c.settled != P::ultrafast) {
            ASSERT_GE(reachedAt, 0);
            EXPECT_LT(reachedAt, c.fps * 10);
        }
        // ...and later tries of the next slower preset become rarer: no
        // more than a handful in two minutes.
        EXPECT_LE(run.changes.size(), 16u);
    }
}

TEST(VideoPresetPolicy, StepsDownWhenEncodesRunLongAndBackUpWhenCheapAgain) {
    VideoPresetPolicy policy(P::ultrafast, timeOnly());
    Machine machine{{2, 2.5, 3, 4, 6, 9, 14}};
    simulate(policy, machine, 60, 600);
    ASSERT_EQ(policy.preset(), P::faster);

    // Other work takes the machine: encodes take three and a half times as long.
    int settledAt = -1;
    const SimRun busy = simulate(policy, machine, 60, 60 * 20, [&](int i) {
        machine.load = 3.5;
        if (settledAt < 0 && machine.cost(policy.preset()) <= 0.5 / 60) settledAt = i;
    });
    // Only ultrafast (7 ms) stays inside 8.3 ms now; it is reached one window
    // per step, within two and a half seconds.
    EXPECT_EQ(policy.preset(), P::ultrafast);
    ASSERT_GE(settledAt, 0);
    EXPECT_LT(settledAt, 150);
    EXPECT_EQ(busy.changes.size(), 4u);

    machine.load = 1.0;
    simulate(policy, machine, 60, 60 * 60);
    EXPECT_EQ(policy.preset(), P::faster);
}

// A preset whose encodes fit the frame interval but take more processor
// time than the stream's budget steps faster, and the slower one is tried
// again only after a longer run of cheap windows.
TEST(VideoPresetPolicy, StepsFasterWhenEncodesCostMoreThanTheBudget) {
    VideoPresetPolicy policy(P::veryfast, onCores(2));
    // Two threads at 60 fps: veryfast's 4 ms a frame are up to 0.48 cores,
    // past the 0.32 of two processors.
    Machine machine{{1.5, 2, 2.5, 4, 6, 9, 14}};
    const SimRun run = simulate(policy, machine, 60, 60 * 60, {}, 2);
    ASSERT_FALSE(run.changes.empty());
    EXPECT_EQ(run.changes.front().second, P::superfast);
    EXPECT_LT(run.changes.front().first, 60);
    // superfast (0.30 cores) stays: above the 0.2 a climb needs, below the 0.32 that steps faster.
    EXPECT_EQ(policy.preset(), P::superfast);
    EXPECT_EQ(run.changes.size(), 1u);
    EXPECT_NEAR(policy.lastCores(), 0.0025 * 2 * 60, 1e-9);
    EXPECT_FALSE(policy.climbing());

    // The machine gets faster: superfast's 0.18 cores are cheap, and the
    // return to veryfast waits out the longer run that follows its fall.
    machine.load = 0.6;
    const SimRun faster = simulate(policy, machine, 60, 60 * 60, {}, 2);
    ASSERT_FALSE(faster.changes.empty());
    EXPECT_EQ(faster.changes.front().second, P::veryfast);
    VideoPresetPolicy::Tuning tuning;
    const int windowFrames = std::max(tuning.windowFrames, int(std::ceil(tuning.windowSeconds * 60)));
    EXPECT_GE(faster.changes.front().first, (tuning.upWindows << 1) * windowFrames - windowFrames);
}

TEST(VideoPresetPolicy, KeyframesSettleFramesAndSingleOutliersAreNotJudged) {
    VideoPresetPolicy::Tuning tuning = timeOnly();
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

// An encoder rebuilt for another preset goes on with the old one until the
// new one is made, and the new one's first encodes are slow: the frames
// that are not judged count from the first encode of the new encoder, so
// neither the old preset's last encodes nor the new one's warm-up step the
// preset again.
TEST(VideoPresetPolicy, SettleFramesCountFromTheRebuiltEncodersFirstEncode) {
    const VideoPresetPolicy::Tuning tuning = timeOnly();
    // 60 fps: encodes past 8.3 ms step faster, below 5 ms are cheap.
    const double oldPreset = 0.012, firstOfNew = 0.030, warmUp = 0.015, settled = 0.006;
    // Encodes of the old encoder after the ask, before the new one takes over.
    for (const int late : {0, 2, 5, 12, 20}) {
        SCOPED_TRACE("rebuilt " + std::to_string(late) + " frames after the ask");
        VideoPresetPolicy policy(P::faster, tuning);
        std::optional<P> asked;
        for (int i = 0; i < 60 && !asked; ++i) asked = policy.noteEncode(oldPreset, 60);
        ASSERT_EQ(asked, P::veryfast);

        std::vector<std::optional<P>> steps;
        for (int i = 0; i < late; ++i) steps.push_back(policy.noteEncode(oldPreset, 60));
        policy.encoderStarted();
        steps.push_back(policy.noteEncode(firstOfNew, 60, true));  // its first frame is a keyframe
        for (int i = 1; i < tuning.settleFrames; ++i) steps.push_back(policy.noteEncode(warmUp, 60));
        for (int i = 0; i < 600; ++i) steps.push_back(policy.noteEncode(settled, 60));

        for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_FALSE(steps[i]) << "encode " << i;
        EXPECT_EQ(policy.preset(), P::veryfast);
        EXPECT_DOUBLE_EQ(policy.lastP95(), settled);
    }
}

// A new encoder's keyframe and its first second (while its rate control
// codes a still picture finer and finer, every picture as costly as a whole
// new one) are not judged, however long they take: a rebuilt encoder's
// warm-up does not step the preset back, and a window after it does.
TEST(VideoPresetPolicy, ANewEncodersFirstSecondIsNotJudged) {
    for (const int fps : {60, 30}) {
        SCOPED_TRACE(std::to_string(fps) + " fps");
        VideoPresetPolicy::Tuning tuning = timeOnly();
        VideoPresetPolicy policy(P::superfast, tuning);
        policy.encoderStarted(fps);
        const double warming = 0.9 / fps, settled = 0.2 / fps;  // past the time share; cheap
        EXPECT_FALSE(policy.noteEncode(2.0 / fps, fps, true));  // its keyframe
        for (int i = 1; i < fps; ++i) EXPECT_FALSE(policy.noteEncode(warming, fps)) << i;
        // Once settled, a window that runs long steps faster...
        std::optional<P> step;
        for (int i = 0; i < 2 * fps && !step; ++i) step = policy.noteEncode(warming, fps);
        EXPECT_EQ(step, P::ultrafastHex);
        // ...and one that is cheap climbs.
        VideoPresetPolicy again(P::superfast, tuning);
        again.encoderStarted(fps);
        for (int i = 0; i < fps; ++i) EXPECT_FALSE(again.noteEncode(warming, fps, i == 0));
        step.reset();
        for (int i = 0; i < 4 * fps && !step; ++i) step = again.noteEncode(settled, fps);
        EXPECT_EQ(step, P::veryfast);
    }
}

// A slower preset is tried only on windows in which a good part of the
// picture changed: a pointer moving over a still screen (cheap at every
// preset) never climbs, however long it runs, nor do pictures that change
// nowhere; a tenth of the picture, as a video in a window changes, does.
// Windows that run long step faster whatever changed.
TEST(VideoPresetPolicy, ClimbsOnlyWhereEnoughOfThePictureChanged) {
    struct Case {
        const char* name;
        double changed;
        bool climbs;
    };
    const Case cases[] = {
        {"a pointer", 0.004, false},
        {"nothing", 0.0, false},
        {"a line of text", 0.02, false},
        {"a video in a window", 0.12, true},
        {"the whole picture", 1.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoPresetPolicy policy(P::ultrafast, onCores(8));
        int steps = 0;
        for (int i = 0; i < 60 * 600; ++i)
            if (policy.noteEncode(0.0005, 60, false, 2, c.changed)) ++steps;
        EXPECT_EQ(steps > 0, c.climbs);
        EXPECT_EQ(policy.preset() > P::ultrafast, c.climbs);
    }
    // At veryfast, a pointer's windows that run long step faster.
    VideoPresetPolicy policy(P::veryfast, onCores(8));
    std::optional<P> step;
    for (int i = 0; i < 60 && !step; ++i) step = policy.noteEncode(0.012, 60, false, 2, 0.004);
    EXPECT_EQ(step, P::superfast);
}

TEST(VideoPresetPolicy, StartIsClampedAndTheSlowestIsNeverPassed) {
    VideoPresetPolicy::Tuning tuning;
    tuning.slowest = P::veryfast;
    VideoPresetPolicy policy(P::medium, tuning);
    EXPECT_EQ(policy.preset(), P::veryfast);
    for (int i = 0; i < 6000; ++i) EXPECT_FALSE(policy.noteEncode(0.0001, 60));
}

// A change the encoder could not make leaves the policy on the preset it
// runs at: a step faster is asked again by the next window that runs long;
// a step slower only after the longer run of cheap windows a step back
// would have asked (at 60 fps a window is 30 encodes).
TEST(VideoPresetPolicy, AFailedChangeLeavesThePresetTheEncoderRunsAt) {
    struct Case {
        const char* name;
        P start;
        double ms;  // each encode, whatever the preset
        P asked;
        int notBefore;  // encodes after the failure without a second ask
        int by;         // the second ask has come
    };
    const Case cases[] = {
        {"a step faster", P::veryfast, 10, P::superfast, 0, 3 + 30 + 1},  // the settle frames left, a window
        {"a step slower", P::ultrafast, 1, P::ultrafastHex, 15 * 30, 17 * 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VideoPresetPolicy policy(c.start, onCores(2));
        int frame = 0;
        std::optional<P> asked;
        for (; frame < 1000 && !asked; ++frame) asked = policy.noteEncode(c.ms / 1000, 60);
        ASSERT_EQ(asked, c.asked);
        EXPECT_EQ(policy.preset(), c.asked);
        policy.changeFailed(c.start);
        EXPECT_EQ(policy.preset(), c.start);
        int again = 0;
        while (again < 2000 && !policy.noteEncode(c.ms / 1000, 60)) ++again;
        EXPECT_GE(again, c.notBefore);
        EXPECT_LT(again, c.by);
        EXPECT_EQ(policy.preset(), c.asked);
    }
}

}  // namespace
}  // namespace tolvane
