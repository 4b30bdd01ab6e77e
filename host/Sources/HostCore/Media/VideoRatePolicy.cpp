/*
 * Turns encode durations into a frame rate for the encoder. Keyframes and the encodes still owed
 * to `settle_` are dropped, and the rest fill a window. When a window is complete, its figures
 * either lower the rate, extend a run towards a higher one, or end that run. Each move goes
 * through change(), which sets the cap and discards what was measured at the old rate.
 */
#include "HostCore/Media/VideoRatePolicy.h"

#include <cmath>

namespace tolvane {

VideoRatePolicy::VideoRatePolicy(int askedFps, Tuning tuning) : tuning_(tuning), asked_(std::max(askedFps, 1)) {}

int VideoRatePolicy::lowest() const {
    return std::max(1, static_cast<int>(std::ceil(tuning_.lowestShare * asked_)));
}

int VideoRatePolicy::fitting(const EncodeTimeWindow::Judged& judged, double meanShare, double p95Share) const {
    const int floor = lowest();
    // The lowest rate is returned untested. Asked 60 with the defaults tries 60, 55 down to 35,
    // then answers 30. The step is at least 1 so that the loop ends.
    for (int rate = asked_; rate > floor; rate -= std::max(tuning_.step, 1))
        if (judged.mean <= meanShare / rate && judged.p95 <= p95Share / rate) return rate;
    return floor;
}

// `fellBack_` and `windowsSinceRise_` are left alone: they must outlive a change of rate to tell
// whether a rise held.
void VideoRatePolicy::restart() {
    kept_ = 0;
    keptRun_ = 0;
    fitRun_ = 0;
    overRun_ = 0;
    runTarget_ = 0;
    window_.clear();
}

std::optional<int> VideoRatePolicy::change(int cap) {
    const int before = fps();
    // Zero rather than the asked rate, so fps() has no limit left to apply.
    cap_ = cap >= asked_ ? 0 : cap;
    settle_ = tuning_.settleFrames;
    restart();
    if (fps() == before) return std::nullopt;
    return fps();
}

void VideoRatePolicy::setAsked(int fps) {
    asked_ = std::max(fps, 1);
    if (cap_ >= asked_) cap_ = 0;
    fellBack_.clear();
    windowsSinceRise_ = -1;
    restart();
}

void VideoRatePolicy::encoderStarted() {
    // A longer wait already running is not cut short. At 60 fps the default gives 15 encodes.
    settle_ = std::max(settle_, static_cast<int>(std::ceil(tuning_.afterStartSeconds * fps())));
    window_.clear();
}

void VideoRatePolicy::noteKept(int rate) {
    // Encode times summed may come out a hair below a whole rate.
    const double kept = last_.kept + 1e-3;
    const int told = kept_ > 0 ? kept_ : rate;
    if (kept < told - tuning_.keptSlack) {
        kept_ = std::max(1, static_cast<int>(std::floor(kept)));
        keptRun_ = 0;
        return;
    }
    // Told higher only after a run of windows that each keep a step more
    // (or all of the lowest rate): what a machine's load swings by from one
    // window to the next is not told each time.
    if (kept_ == 0 || kept < std::min(told + std::max(tuning_.step, 1), rate)) {
        keptRun_ = 0;
        return;
    }
    // The least of the run is told, a rate that each of its windows kept.
    keptRunLeast_ = keptRun_ == 0 ? kept : std::min(keptRunLeast_, kept);
    if (++keptRun_ < tuning_.upWindows) return;
    keptRun_ = 0;
    kept_ = keptRunLeast_ >= rate ? 0 : static_cast<int>(std::floor(keptRunLeast_));
}

std::optional<int> VideoRatePolicy::noteEncode(double seconds, bool keyframe, bool mayLower) {
    if (keyframe) return std::nullopt;
    if (settle_ > 0) {
        --settle_;
        return std::nullopt;
    }
    // Written as a negation so that NaN is dropped too.
    if (!(seconds >= 0)) return std::nullopt;
    const int rate = fps();
    const auto judged = window_.add(seconds, rate);
    if (!judged) return std::nullopt;
    last_ = *judged;
    if (rate == lowest() && rate < asked_) noteKept(rate);
    const bool sinceRise = windowsSinceRise_ >= 0;
    if (sinceRise) ++windowsSinceRise_;

    const bool skips = last_.mean > 1.0 / rate || last_.p95 > tuning_.stutterShare / rate;
    if (skips || last_.mean > tuning_.lowerShare / rate) {
        fitRun_ = 0;
        runTarget_ = 0;
        if (!mayLower) return std::nullopt;
        if (!skips && ++overRun_ < tuning_.lowerWindows) return std::nullopt;
        // At 60 fps a mean of 17.5 ms passes the 16.7 ms interval; 55 allows 16.4 ms and 50 allows
        // 18 ms, so the rate falls to 50 if the percentile is within 27 ms.
        const int target = fitting(last_, tuning_.fitShare, tuning_.stutterFitShare);
        if (target >= rate) return std::nullopt;  // already at the lowest
        // A rise that could not be held: the next try at that rate waits longer.
        if (sinceRise && windowsSinceRise_ <= tuning_.upWindows) ++fellBack_[rate];
        windowsSinceRise_ = -1;
        return change(target);
    }
    overRun_ = 0;
    const int candidate = rate < asked_ ? fitting(last_, tuning_.raiseShare, tuning_.stutterRaiseShare) : rate;
    if (candidate <= rate) {
        fitRun_ = 0;
        runTarget_ = 0;
        return std::nullopt;
    }
    ++fitRun_;
    runTarget_ = runTarget_ > 0 ? std::min(runTarget_, candidate) : candidate;
    // The bound keeps the shift small. With the defaults one failed rise asks for 16 windows, and
    // five reach the limit of 256.
    const int doublings = std::min(fellBack_[runTarget_], 16);
    const int needed = static_cast<int>(std::max<long long>(
        1, std::min<long long>((long long)tuning_.upWindows << doublings, (long long)tuning_.maxUpWindows)));
    if (fitRun_ < needed) return std::nullopt;
    windowsSinceRise_ = 0;
    return change(runTarget_);
}

}  // namespace tolvane
