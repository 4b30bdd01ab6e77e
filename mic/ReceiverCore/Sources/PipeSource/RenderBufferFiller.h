#pragma once
// The consumer side of the output ring, called from the output unit's render
// callback on the device's real-time thread: fills the device's buffer from
// the ring, zero-fills what the ring cannot supply and counts rendered
// frames, zero-filled frames and underruns. No lock, no allocation, no system
// call.

#include <memory>

#include "ReceiverCore/Audio/SPSCRing.h"
#include "ReceiverCore/Diagnostics/Counters.h"
#include "ReceiverCore/Support/AtomicU64.h"

namespace vxl {

class RenderBufferFiller {
public:
    RenderBufferFiller(std::shared_ptr<SPSCRing> ring, std::shared_ptr<Counters> counters,
                       std::shared_ptr<AtomicU64> expectAudio);

    // Fills `frames` interleaved frames at `destination` and returns how many
    // came from the ring. `channels` must be the ring's channel count and
    // `frames` not negative.
    int fillInterleaved(float* destination, int frames, int channels);

private:
    std::shared_ptr<SPSCRing> ring_;
    std::shared_ptr<Counters> counters_;
    std::shared_ptr<AtomicU64> expectAudio_;
};

}  // namespace vxl
