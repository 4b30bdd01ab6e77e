/*
 * Fills the output ring one pump tick at a time. beginSession() only arms priming; the ticks after
 * it push extra frames until the ring reaches its level. From then on, with drift handling
 * enabled, the ring servo sets each tick's frame count and applySlip() carries out the drift
 * controller's orders. resetForSessionChange() returns this state to its start.
 */
#include "ReceiverCore/Audio/RenderPipeline.h"

#include <algorithm>
#include <cmath>

namespace vxl {

RenderPipeline::RenderPipeline(std::shared_ptr<JitterBuffer> jitter, std::shared_ptr<Counters> counters,
                               bool driftEnabled)
    : ring_(std::make_shared<SPSCRing>(ringCapacityFrames, 2)),
      expectAudio_(std::make_shared<AtomicU64>(0)),
      jitter_(std::move(jitter)),
      counters_(std::move(counters)),
      driftEnabled_(driftEnabled) {}

void RenderPipeline::tick() {
    const int total = jitter_->occupancySamples() + ring_->occupancyFrames();

    int count = tickOutputSamples;
    if (priming_) {
        const int r = ring_->occupancyFrames();
        // An empty ring gives 480 + 96 = 576 frames, a ring at 900 gives 480 + 60 = 540.
        count = r > primingLevelFrames
                    ? tickOutputSamples
                    : tickOutputSamples + std::min(primingLevelFrames - r, maxPrimingExtraFrames);
        if (r >= primingLevelFrames) {
            priming_ = false;
            drift_.beginSession(jitter_->occupancySamples() + ring_->occupancyFrames());
        }
    } else if (driftEnabled_) {
        count = ringServo_.tick(ring_->occupancyFrames());
        // Slips come before the read: inserted silence enters the ring ahead of this tick's audio,
        // and dropped samples are gone before it reads.
        applySlip(drift_.tick(total));
    }
    // The mono scratch arrays hold 640 samples, and a count of at least 1 keeps sum / count
    // defined.
    count = std::clamp(count, 1, maxTickOutputSamples);

    const int n = std::min(resampler_.inputNeeded(count, 1.0), maxTickOutputSamples);
    const int missing = jitter_->read(int16Scratch_.data(), n);
    inputConsumed_.add(std::uint64_t(n));
    // Counts frames, not samples.
    if (missing > 0) counters_->lostFrames.add(std::uint64_t(missing));

    for (int i = 0; i < n; ++i) monoInScratch_[std::size_t(i)] = float(int16Scratch_[std::size_t(i)]) / 32768.0f;
    resampler_.process(monoInScratch_.data(), n, monoOutScratch_.data(), count, 1.0);

    double sum = 0;
    for (int i = 0; i < count; ++i) {
        const float s = monoOutScratch_[std::size_t(i)];
        stereoScratch_[std::size_t(2 * i)] = s;
        stereoScratch_[std::size_t(2 * i + 1)] = s;
        sum += double(s) * double(s);
    }
    counters_->receiveLevelRms.setValue(std::sqrt(sum / count));
    if (sum > 0) counters_->nonsilentPumpTicks.add(1);

    const int pushed = ring_->push(stereoScratch_.data(), count);
    tickCount_.add(1);
    framesPushed_.add(std::uint64_t(pushed));
    if (pushed < count) {
        counters_->ringOverrunSamples.add(std::uint64_t(count - pushed));
        // The consumer may be reading, so the ring is emptied by its next pop, not here.
        ring_->requestFlush();
    }

    producedSamples_ += std::uint64_t(count);
    counters_->bufferMs.setValue(total / 48.0);
    // Positive when silence was added on balance: 480 samples in 4,800,000 give 100 ppm.
    counters_->driftPpm.setValue(
        producedSamples_ == 0 ? 0.0 : double(netSlipSamples_) / double(producedSamples_) * 1'000'000.0);
}

void RenderPipeline::applySlip(const DriftController::Directive& directive) {
    using Kind = DriftController::Directive::Kind;
    switch (directive.kind) {
        case Kind::insertSilence: {
            const int pushed = ring_->push(silenceScratch_.data(), DriftController::slipSamples);
            if (pushed > 0) {
                netSlipSamples_ += pushed;
                counters_->driftSlips.add(1);
            }
            break;
        }
        // Only the jitter buffer can give samples up. With 300 left, 300 are counted; with none,
        // no slip is.
        case Kind::dropSamples: {
            const int dropped = jitter_->discard(directive.samples);
            if (dropped > 0) {
                netSlipSamples_ -= dropped;
                counters_->driftSlips.add(1);
            }
            break;
        }
        case Kind::hold: break;
    }
}

void RenderPipeline::beginSession() { priming_ = true; }

void RenderPipeline::resetForSessionChange(bool consumerStopped) {
    if (consumerStopped) {
        ring_->clearWhileConsumerStopped();
    } else {
        // The old frames still count as occupancy until the consumer's next pop.
        ring_->requestFlush();
    }
    resampler_.reset();
    drift_.reset();
    ringServo_.reset();
    priming_ = false;
    netSlipSamples_ = 0;
    producedSamples_ = 0;
    counters_->receiveLevelRms.setValue(0);
    counters_->bufferMs.setValue(0);
    counters_->driftPpm.setValue(0);
}

}  // namespace vxl
