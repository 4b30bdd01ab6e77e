#pragma once
// Keeps the audio path's total delay (samples waiting in the jitter buffer
// plus frames waiting in the output ring) near a target learnt in the first
// 5 s of each session. When the one-second average strays more than 20 ms
// from the target it orders a 10 ms slip: drop 480 samples from the jitter
// buffer, or push 480 frames of silence into the ring. Owned by the render
// pump and called only from its 10 ms tick.

#include <cstdint>

namespace vxl {

class DriftController {
public:
    static constexpr int jitterTargetSamples = 2880;
    static constexpr int ringTargetSamples = 960;
    static constexpr int defaultTargetOccupancySamples = jitterTargetSamples + ringTargetSamples;
    static constexpr int sessionTargetMin = 2880;
    static constexpr int sessionTargetMax = 6720;
    static constexpr int deadbandSamples = 960;
    static constexpr int slipSamples = 480;
    static constexpr double alpha = 0.01;
    static constexpr int settleTicks = 500;

    struct Directive {
        enum class Kind { dropSamples, insertSilence, hold };
        Kind kind = Kind::hold;
        int samples = 0;

        static Directive dropSamples(int n) { return {Kind::dropSamples, n}; }
        static Directive insertSilence(int n) { return {Kind::insertSilence, n}; }
        static Directive hold() { return {Kind::hold, 0}; }
        bool operator==(const Directive&) const = default;
    };

    // Starts a session's settle period from the given total occupancy.
    void beginSession(int occupancySamples);
    // One control step with this tick's total occupancy.
    Directive tick(int occupancySamples);
    void reset();

    int targetOccupancy() const { return target_; }
    double smoothedOccupancy() const { return smoothed_; }
    bool isSettling() const { return settleRemaining_ > 0; }

private:
    int target_ = defaultTargetOccupancySamples;
    double smoothed_ = defaultTargetOccupancySamples;
    int settleRemaining_ = 0;
};

}  // namespace vxl
