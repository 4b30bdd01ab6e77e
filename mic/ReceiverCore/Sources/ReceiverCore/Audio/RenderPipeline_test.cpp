#include "ReceiverCore/Audio/RenderPipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace vxl {
namespace {

struct Pump {
    std::shared_ptr<JitterBuffer> jitter = std::make_shared<JitterBuffer>();
    std::shared_ptr<Counters> counters = std::make_shared<Counters>();
    RenderPipeline pipeline{jitter, counters, true};
    std::vector<float> device = std::vector<float>(2 * 4096);

    // The session server's start of playback.
    void begin() {
        pipeline.beginSession();
        pipeline.expectAudio().setValue(1);
    }
    // Frames pushed by one tick.
    int tick() {
        const auto before = pipeline.framesPushed().value();
        pipeline.tick();
        return int(pipeline.framesPushed().value() - before);
    }
    // The device asks for `frames` frames.
    int render(int frames) { return pipeline.ring().pop(device.data(), frames); }
    void fillRing(int frames) {
        std::vector<float> v(std::size_t(2 * frames), 0.25f);
        ASSERT_EQ(pipeline.ring().push(v.data(), frames), frames);
    }
    void insertFrame(std::uint64_t sequence, std::int16_t value) {
        std::vector<std::int16_t> s(480, value);
        jitter->insert(sequence, s);
    }
};

TEST(RenderPipeline, EmptyJitterBufferWithABasePlaysCountedSilence) {
    Pump p;
    p.insertFrame(100, 1000);
    ASSERT_EQ(p.jitter->discard(480), 480);  // a base, nothing buffered
    p.begin();
    EXPECT_EQ(p.tick(), 576);  // priming from an empty ring
    EXPECT_EQ(p.counters->lostFrames.value(), 2u);  // frames 1 and 2 begin within the 576 samples
    EXPECT_EQ(p.counters->receiveLevelRms.value(), 0.0);
    EXPECT_EQ(p.counters->nonsilentPumpTicks.value(), 0u);
    std::vector<float> out(2 * 576, 1.0f);
    ASSERT_EQ(p.pipeline.ring().pop(out.data(), 576), 576);
    EXPECT_EQ(out, std::vector<float>(2 * 576, 0.0f));
}

TEST(RenderPipeline, PrimingFillsTheRingToItsLevelThenStartsTheDriftSettlePeriod) {
    struct Case {
        int ringBefore;
        int pushed;
        bool stillPriming;
    };
    for (const Case c : {Case{0, 576, true}, Case{900, 540, true}, Case{960, 480, false}, Case{2000, 480, false}}) {
        SCOPED_TRACE(c.ringBefore);
        Pump p;
        for (std::uint64_t s = 0; s < 3; ++s) p.insertFrame(s, 100);
        if (c.ringBefore) p.fillRing(c.ringBefore);
        p.begin();
        EXPECT_EQ(p.tick(), c.pushed);
        EXPECT_EQ(p.pipeline.isPriming(), c.stillPriming);
        EXPECT_EQ(p.pipeline.drift().isSettling(), !c.stillPriming);
        if (!c.stillPriming) {
            // Begun with the jitter buffer's 1440 samples plus the ring.
            EXPECT_EQ(p.pipeline.drift().targetOccupancy(), std::clamp(1440 + c.ringBefore, 2880, 6720));
        }
    }
}

TEST(RenderPipeline, NoSlipWhileSettlingThenSilenceIsInsertedForAStarvedPath) {
    Pump p;
    p.insertFrame(0, 0);
    p.begin();
    // A device that takes 480 frames per tick; no audio arrives.
    int ticks = 0;
    while (p.pipeline.isPriming()) {
        p.tick();
        p.render(480);
        ++ticks;
    }
    ASSERT_LT(ticks, 20);
    for (int i = 0; i < 500; ++i) {
        p.tick();
        p.render(480);
        ASSERT_EQ(p.counters->driftSlips.value(), 0u) << "settle tick " << i;
    }
    ASSERT_FALSE(p.pipeline.drift().isSettling());
    // About 960 frames wait in all, far below the lowest target: silence.
    p.tick();
    EXPECT_EQ(p.counters->driftSlips.value(), 1u);
    EXPECT_EQ(p.pipeline.netSlipSamples(), 480);
    const double expected = 480.0 / double(p.pipeline.producedSamples()) * 1e6;
    EXPECT_DOUBLE_EQ(p.counters->driftPpm.value(), expected);
    EXPECT_GT(p.counters->driftPpm.value(), 0.0);
}

TEST(RenderPipeline, FullRingCountsOverrunsAndDropsOnlyWhatTheJitterBufferHolds) {
    Pump p;
    p.insertFrame(0, 0);
    ASSERT_EQ(p.jitter->discard(480), 480);
    p.fillRing(11800);
    p.begin();
    // The device is gone: the ring overflows and stays full.
    EXPECT_EQ(p.tick(), 200);
    EXPECT_EQ(p.counters->ringOverrunSamples.value(), 280u);
    for (int i = 0; i < 600; ++i) p.tick();
    ASSERT_FALSE(p.pipeline.drift().isSettling());
    // Total occupancy is far above the target, but with nothing in the
    // jitter buffer a drop changes nothing and is not counted.
    EXPECT_EQ(p.counters->driftSlips.value(), 0u);
    EXPECT_EQ(p.pipeline.netSlipSamples(), 0);

    // 300 samples buffered: the next drop takes those 300. (Each drop
    // lowers the smoothed occupancy, so not every tick orders one.)
    int tries = 0;
    while (p.counters->driftSlips.value() == 0 && tries++ < 50) {
        p.jitter->flush();
        p.insertFrame(7, 1);
        ASSERT_EQ(p.jitter->discard(180), 180);
        p.tick();
    }
    EXPECT_EQ(p.counters->driftSlips.value(), 1u);
    EXPECT_EQ(p.pipeline.netSlipSamples(), -300);
    EXPECT_LT(p.counters->driftPpm.value(), 0.0);

    // The device comes back: its first request carries out the flush.
    EXPECT_EQ(p.render(512), 0);
    EXPECT_EQ(p.pipeline.ring().occupancyFrames(), 0);
}

TEST(RenderPipeline, SamplesReachTheRingAsStereoFloatsWithTheirLevel) {
    Pump p;
    std::vector<std::int16_t> s(480);
    for (int i = 0; i < 480; ++i) s[std::size_t(i)] = std::int16_t(i % 2 ? -32768 : 16384);
    p.jitter->insert(1, s);
    p.jitter->insert(2, s);
    p.pipeline.resetForSessionChange(true);
    p.begin();
    p.fillRing(960);  // primed at once: 480 frames this tick
    std::vector<float> skip(2 * 960);
    ASSERT_EQ(p.tick(), 480);
    ASSERT_EQ(p.pipeline.ring().pop(skip.data(), 960), 960);
    std::vector<float> out(2 * 480);
    ASSERT_EQ(p.pipeline.ring().pop(out.data(), 480), 480);
    for (int i = 0; i < 480; ++i) {
        const float expected = i % 2 ? -1.0f : 0.5f;
        ASSERT_EQ(out[std::size_t(2 * i)], expected) << i;
        ASSERT_EQ(out[std::size_t(2 * i + 1)], expected) << i;
    }
    EXPECT_NEAR(p.counters->receiveLevelRms.value(), std::sqrt((0.25 + 1.0) / 2), 1e-9);
    EXPECT_EQ(p.counters->nonsilentPumpTicks.value(), 1u);
    EXPECT_EQ(p.pipeline.inputConsumed().value(), 480u);
    // Buffered at the start of the tick: 960 samples + 960 frames = 40 ms.
    EXPECT_EQ(p.counters->bufferMs.value(), 40.0);
}

TEST(RenderPipeline, ResetEmptiesTheRingDirectlyOrThroughTheConsumer) {
    for (bool consumerStopped : {true, false}) {
        SCOPED_TRACE(consumerStopped);
        Pump p;
        p.insertFrame(0, 500);
        p.begin();
        p.tick();
        ASSERT_GT(p.counters->bufferMs.value(), 0.0);
        p.pipeline.expectAudio().setValue(0);
        p.jitter->flush();
        p.pipeline.resetForSessionChange(consumerStopped);
        EXPECT_FALSE(p.pipeline.isPriming());
        EXPECT_EQ(p.pipeline.producedSamples(), 0u);
        EXPECT_EQ(p.counters->bufferMs.value(), 0.0);
        EXPECT_EQ(p.counters->receiveLevelRms.value(), 0.0);
        EXPECT_EQ(p.counters->driftPpm.value(), 0.0);
        EXPECT_EQ(p.pipeline.ring().occupancyFrames(), consumerStopped ? 0 : 576);
        EXPECT_EQ(p.render(100), 0);
        EXPECT_EQ(p.pipeline.ring().occupancyFrames(), 0);
    }
}

}  // namespace
}  // namespace vxl
