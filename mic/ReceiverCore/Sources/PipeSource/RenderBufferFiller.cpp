/*
 * Copies what the ring can supply into the device's buffer, then clears the remainder and counts
 * the shortfall.
 */
#include "PipeSource/RenderBufferFiller.h"

#include <cstring>

namespace vxl {

RenderBufferFiller::RenderBufferFiller(std::shared_ptr<SPSCRing> ring, std::shared_ptr<Counters> counters,
                                       std::shared_ptr<AtomicU64> expectAudio)
    : ring_(std::move(ring)), counters_(std::move(counters)), expectAudio_(std::move(expectAudio)) {}

int RenderBufferFiller::fillInterleaved(float* destination, int frames, int channels) {
    if (frames < 0) return 0;
    const int got = ring_->pop(destination, frames);
    if (got < frames) {
        std::memset(destination + std::size_t(got) * std::size_t(channels), 0,
                    std::size_t(frames - got) * std::size_t(channels) * sizeof(float));
        // A short read adds all its missing frames here but at most one underrun per call: 512
        // frames wanted with 100 in the ring add 412 and 1.
        counters_->zeroFillFrames.add(std::uint64_t(frames - got));
        if (expectAudio_->value() == 1) counters_->underruns.add(1);
    }
    counters_->framesRendered.add(std::uint64_t(frames));
    return got;
}

}  // namespace vxl
