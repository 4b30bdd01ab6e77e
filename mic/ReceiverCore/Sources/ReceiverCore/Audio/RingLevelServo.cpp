/*
 * Smooths the error between target and actual ring level, turns it into a limited, slowly moving
 * trim and returns whole frames per tick.
 */
#include "ReceiverCore/Audio/RingLevelServo.h"

#include <algorithm>
#include <cmath>

namespace vxl {

int RingLevelServo::tick(int occupancyFrames) {
    emaError_ += ((targetOccupancyFrames - occupancyFrames) - emaError_) * alpha;
    const double desired = std::clamp(emaError_ * gain, -double(maxTrimPerTick), double(maxTrimPerTick));
    trim_ += std::clamp(desired - trim_, -slewPerTick, slewPerTick);
    const double acc = pending_ + trim_;
    // Floor, not truncation, keeps pending_ in [0, 1): a sum of -0.3 gives 479 frames and carries
    // 0.7.
    const double whole = std::floor(acc);
    pending_ = acc - whole;
    framesPerTick_ = 480 + int(whole);
    return framesPerTick_;
}

void RingLevelServo::reset() {
    emaError_ = 0;
    trim_ = 0;
    pending_ = 0;
    framesPerTick_ = 480;
}

}  // namespace vxl
