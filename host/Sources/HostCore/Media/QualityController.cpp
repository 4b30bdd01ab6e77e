/*
 * Turns per-window receive statistics into occasional changes of two stored values, the frame rate
 * and the full-rate bit rate, and derives the rate to send from both. handle() stores the window's
 * measurements first, then classifies the window, counts runs and, once the cool-down has passed,
 * moves one rung or takes one bit-rate step. The busy test and the tunneled step read the window
 * that handle() has just stored.
 */
#include "HostCore/Media/QualityController.h"

#include <algorithm>
#include <cmath>

namespace tolvane {

namespace {

// Halves go away from zero where a bare cast would truncate: 0.75 * 11250 = 8437.5 gives 8438.
std::int64_t roundAway(double v) { return static_cast<std::int64_t>(std::round(v)); }

}  // namespace

QualityController::QualityController(std::int64_t fps, std::int64_t bitrateKbps, bool tunneled)
    : QualityController(fps, bitrateKbps, tunneled, Policy{}) {}

QualityController::QualityController(std::int64_t fps, std::int64_t bitrateKbps, bool tunneled, Policy policy)
    : configuredFps_(std::max<std::int64_t>(1, fps)),
      configuredKbps_(std::max<std::int64_t>(1, bitrateKbps)),
      policy_(policy),
      tunneled_(tunneled),
      fps_(configuredFps_),
      fullRateKbps_(configuredKbps_) {
    // The configured rate is always the top rung, and the strict comparison below keeps 60 from
    // appearing twice. 45 gives {45, 40}; 30 gives {30}, so the frame rate then never moves.
    fpsLadder_.push_back(configuredFps_);
    for (std::int64_t rung : {60, 50, 40})
        if (rung < fps && rung >= policy_.lowestFps) fpsLadder_.push_back(rung);
}

std::int64_t QualityController::floorKbps() const {
    const std::int64_t floor =
        tunneled_ ? policy_.tunneledFloorKbps
                  : std::max(static_cast<std::int64_t>(policy_.bitrateFloorFraction * double(configuredKbps_)),
                             policy_.bitrateFloorKbps);
    // A configured rate below the policy floor becomes its own floor: 8000 kbit/s yields 8000, not
    // 10000, which leaves no room for bit-rate steps.
    return std::min(floor, configuredKbps_);
}

std::int64_t QualityController::bitrateKbps() const {
    // Scales with the frame rate so that the bits per frame stay about equal: 10000 at 50 of 60
    // fps gives 8333. Multiplying before dividing keeps the integer result from collapsing to
    // zero.
    const std::int64_t rate = fullRateKbps_ * fps_ / configuredFps_;
    return tunneled_ ? std::max(rate, floorKbps()) : rate;
}

std::optional<std::int64_t> QualityController::measuredLinkKbps() const {
    if (received_.empty()) return std::nullopt;
    return *std::max_element(received_.begin(), received_.end());
}

std::optional<std::int64_t> QualityController::keyframeLimitBytes() const {
    if (!tunneled_) return std::nullopt;
    const double rate = double(measuredLinkKbps().value_or(bitrateKbps()));
    return std::max<std::int64_t>(static_cast<std::int64_t>(policy_.keyframeSeconds * rate * 1000.0 / 8.0), 16000);
}

bool QualityController::linkWasBusy() const {
    // The sent rate takes precedence; the received one stands in only when the caller gave none.
    const std::optional<std::int64_t> rate = lastWindow_.sent ? lastWindow_.sent : lastWindow_.received;
    if (!rate) return false;
    return policy_.tunneledBusyShare * double(bitrateKbps()) <= double(*rate);
}

QualityController::Verdict QualityController::verdict(const QualityReport& r) const {
    // Frame interval in ms. At 60 fps it is 16.67, so decoding counts as slow above 13.33 ms, and
    // 6 late frames in 1000 ms are a tenth of those expected. An empty window expects 0 frames, so
    // 0 late frames already make it bad.
    const double interval = 1000.0 / double(fps_);
    if (r.framesLost > 0) return Verdict::bad(QualityReason::loss);
    if (0.8 * interval < r.decodeP95 / 10.0) return Verdict::bad(QualityReason::decodeSlow);
    if (r.hitches > 1 || (r.windowMs / interval) * 0.1 <= r.framesLate) return Verdict::bad(QualityReason::late);
    if (r.framesLate >= 2 || r.hitches == 1) return Verdict::neither();
    return Verdict::good();
}

QualityChange QualityController::change(double now, QualityReason reason) {
    lastChange_ = now;
    // Both runs restart, so the next step needs a full run of its own as well as the cool-down.
    badRun_ = goodRun_ = 0;
    return QualityChange{fps_, bitrateKbps(), reason};
}

bool QualityController::stepDown(QualityReason reason) {
    std::optional<std::int64_t> lower;
    for (std::int64_t rung : fpsLadder_)
        if (rung < fps_) {
            lower = rung;
            break;
        }
    // Slow decoding goes to the frame rate first; for other reasons the bit rate must reach its
    // floor before a rung is given up.
    if (lower && reason == QualityReason::decodeSlow) {
        fps_ = *lower;
        return true;
    }
    const std::int64_t floor = floorKbps();
    if (floor < fullRateKbps_) {
        std::int64_t next = roundAway(policy_.bitrateStepDown * double(fullRateKbps_));
        // The received rate belongs to the current frame rate, so it is scaled up to full rate:
        // 6000 kbit/s at 50 of 60 fps gives 0.85 * 6000 * 60 / 50 = 6120, which bitrateKbps()
        // turns back into 5100.
        if (tunneled_ && linkWasBusy() && lastWindow_.received)
            next = std::min(next, roundAway(policy_.tunneledLinkShare * double(*lastWindow_.received) *
                                            double(configuredFps_) / double(fps_)));
        fullRateKbps_ = std::max(next, floor);
        return true;
    }
    if (lower) {
        fps_ = *lower;
        return true;
    }
    return false;
}

std::optional<QualityChange> QualityController::handle(const QualityReport& report, double now,
                                                       std::optional<std::int64_t> sentKbps) {
    std::optional<std::int64_t> received;
    if (report.windowMs > 0 && report.bytes > 0) {
        received = static_cast<std::int64_t>(double(report.bytes) * 8.0 / double(report.windowMs));
        received_.push_back(*received);
        while (received_.size() > 5) received_.pop_front();
    }
    // Must precede stepDown(), which reads this window through linkWasBusy().
    lastWindow_ = {received, sentKbps};

    const Verdict v = verdict(report);
    switch (v.kind()) {
        case Verdict::Kind::neither:
            badRun_ = goodRun_ = 0;
            return std::nullopt;
        case Verdict::Kind::good: {
            badRun_ = 0;
            ++goodRun_;
            // The run keeps counting during the cool-down, so a step can follow on the first good
            // window after it ends.
            if (goodRun_ < policy_.goodWindowsToStepUp || now - lastChange_ < policy_.cooldown) return std::nullopt;
            // The ladder is searched from its low end for the nearest higher rate.
            for (auto it = fpsLadder_.rbegin(); it != fpsLadder_.rend(); ++it)
                if (*it > fps_) {
                    fps_ = *it;
                    return change(now, QualityReason::recovered);
                }
            if (fullRateKbps_ < configuredKbps_) {
                fullRateKbps_ = std::min(configuredKbps_, roundAway(policy_.bitrateStepUp * double(fullRateKbps_)));
                return change(now, QualityReason::recovered);
            }
            goodRun_ = 0;
            return std::nullopt;
        }
        case Verdict::Kind::bad:
            goodRun_ = 0;
            ++badRun_;
            if (badRun_ < policy_.badWindowsToStepDown || now - lastChange_ < policy_.cooldown) return std::nullopt;
            // With nothing left to lower, the cool-down does not restart.
            if (!stepDown(v.reason())) return std::nullopt;
            return change(now, v.reason());
    }
    return std::nullopt;
}

void QualityController::reset() {
    fps_ = configuredFps_;
    fullRateKbps_ = configuredKbps_;
    badRun_ = goodRun_ = 0;
    // Minus infinity makes the elapsed time infinite, so the first change never waits for the
    // cool-down.
    lastChange_ = -std::numeric_limits<double>::infinity();
    received_.clear();
    lastWindow_ = {};
}

QualityController::Size QualityController::tunneledStartSize(int width, int height, std::optional<int> rttMs) {
    if (!rttMs || *rttMs <= smallStartRTTMs || width <= 1600) return {width, height};
    return {(width / 2) & ~1, (height / 2) & ~1};
}

}  // namespace tolvane
