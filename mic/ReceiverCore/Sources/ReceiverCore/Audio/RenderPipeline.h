#pragma once
// The render pump. Every 10 ms, on the session server's pump queue, tick()
// takes one tick's worth of mono samples from the jitter buffer, applies the
// drift controller's slips and the ring-level servo's frame count, converts
// the samples to floats, passes them through the resampler (at ratio 1.0),
// duplicates them into interleaved stereo and pushes them into the output
// ring that the audio device's render thread drains. It keeps the receiver
// counters up to date: lost frames, ring overruns, slips, level, buffer depth
// and drift.
//
// tick(), beginSession() and resetForSessionChange() run only on the pump
// queue; all buffers are allocated here and a tick allocates nothing.

#include <array>
#include <cstdint>
#include <memory>

#include "ReceiverCore/Audio/DriftController.h"
#include "ReceiverCore/Audio/JitterBuffer.h"
#include "ReceiverCore/Audio/Resampler.h"
#include "ReceiverCore/Audio/RingLevelServo.h"
#include "ReceiverCore/Audio/SPSCRing.h"
#include "ReceiverCore/Diagnostics/Counters.h"
#include "ReceiverCore/Support/AtomicU64.h"

namespace vxl {

class RenderPipeline {
public:
    static constexpr int tickOutputSamples = 480;
    static constexpr int maxTickOutputSamples = 640;
    static constexpr int ringCapacityFrames = 12000;
    static constexpr int totalTargetOccupancySamples = 3840;
    static constexpr int primingLevelFrames = 960;
    static constexpr int maxPrimingExtraFrames = 96;

    RenderPipeline(std::shared_ptr<JitterBuffer> jitter, std::shared_ptr<Counters> counters, bool driftEnabled);
    RenderPipeline(const RenderPipeline&) = delete;
    RenderPipeline& operator=(const RenderPipeline&) = delete;

    // One pump step; called only while expectAudio holds 1.
    void tick();
    // The start of receiving: fill the ring up to its level first.
    void beginSession();
    // After the session server flushed the jitter buffer at a teardown.
    // consumerStopped: the output unit is not running, so the ring can be
    // emptied from this side.
    void resetForSessionChange(bool consumerStopped);

    SPSCRing& ring() { return *ring_; }
    const std::shared_ptr<SPSCRing>& sharedRing() const { return ring_; }
    const DriftController& drift() const { return drift_; }
    const AtomicU64& tickCount() const { return tickCount_; }
    const AtomicU64& framesPushed() const { return framesPushed_; }
    const AtomicU64& inputConsumed() const { return inputConsumed_; }
    // 1 while a session's audio flows (the pump ticks, shortfalls at the
    // device count as underruns); shared with the output units.
    AtomicU64& expectAudio() { return *expectAudio_; }
    const std::shared_ptr<AtomicU64>& sharedExpectAudio() const { return expectAudio_; }

    bool isPriming() const { return priming_; }
    std::int64_t netSlipSamples() const { return netSlipSamples_; }
    std::uint64_t producedSamples() const { return producedSamples_; }

private:
    void applySlip(const DriftController::Directive& directive);

    std::shared_ptr<SPSCRing> ring_;
    DriftController drift_;
    RingLevelServo ringServo_;
    AtomicU64 tickCount_{0};
    AtomicU64 framesPushed_{0};
    AtomicU64 inputConsumed_{0};
    std::int64_t netSlipSamples_ = 0;
    std::uint64_t producedSamples_ = 0;
    std::shared_ptr<AtomicU64> expectAudio_;
    std::shared_ptr<JitterBuffer> jitter_;
    std::shared_ptr<Counters> counters_;
    Resampler resampler_;
    bool priming_ = false;
    const bool driftEnabled_;
    std::array<std::int16_t, maxTickOutputSamples> int16Scratch_{};
    std::array<float, maxTickOutputSamples> monoInScratch_{};
    std::array<float, maxTickOutputSamples> monoOutScratch_{};
    std::array<float, maxTickOutputSamples * 2> stereoScratch_{};
    std::array<float, DriftController::slipSamples * 2> silenceScratch_{};
};

}  // namespace vxl
