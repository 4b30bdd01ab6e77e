#include "ReceiverCore/Audio/DriftController.h"

#include <algorithm>
#include <cmath>

namespace vxl {

namespace {

// Rounded half away from zero and clamped to the learnt-target range. The
// clamp comes first so that absurd occupancies cannot overflow the integer.
int clampedTarget(double occupancy) {
    const double clamped = std::clamp(std::round(occupancy), double(DriftController::sessionTargetMin),
                                      double(DriftController::sessionTargetMax));
    return int(clamped);
}

}  // namespace

void DriftController::beginSession(int occupancySamples) {
    smoothed_ = occupancySamples;
    settleRemaining_ = settleTicks;
    target_ = std::clamp(occupancySamples, sessionTargetMin, sessionTargetMax);
}

DriftController::Directive DriftController::tick(int occupancySamples) {
    smoothed_ += (occupancySamples - smoothed_) * alpha;
    if (settleRemaining_ > 0) {
        if (--settleRemaining_ == 0) target_ = clampedTarget(smoothed_);
        return Directive::hold();
    }
    const double d = std::round(smoothed_) - target_;  // std::round: half away from zero
    if (d > deadbandSamples) {
        smoothed_ -= slipSamples;
        return Directive::dropSamples(slipSamples);
    }
    if (d < -deadbandSamples) {
        smoothed_ += slipSamples;
        return Directive::insertSilence(slipSamples);
    }
    return Directive::hold();
}

void DriftController::reset() {
    target_ = defaultTargetOccupancySamples;
    smoothed_ = defaultTargetOccupancySamples;
    settleRemaining_ = 0;
}

}  // namespace vxl
