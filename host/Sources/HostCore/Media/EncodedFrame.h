#pragma once
// One encoded video frame as it travels from the encoder's output thread to
// the video send queue, and the clock its capture times are measured on.

#include <chrono>
#include <cstdint>

#include "common/Bytes.h"
#include "common/Clock.h"

namespace tolvane {

enum class VideoCodec { h264, hevc };

struct EncodedFrame {
    common::Bytes data;            // Annex B byte stream
    bool isKeyframe = false;
    std::uint32_t timestamp90k = 0;
    double captureTime = 0;        // seconds on the host media clock (mediaTime)
};

// The host media clock: seconds on the clock's monotonic time line.
inline double mediaTime(const common::Clock& clock) {
    return std::chrono::duration<double>(clock.now().time_since_epoch()).count();
}

}  // namespace tolvane
