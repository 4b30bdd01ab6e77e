#pragma once
// Holds the output ring near 960 frames by trimming, smoothly and within ±8
// frames, how many frames each pump tick produces (480 in the steady state).
// Fractional trims accumulate so that the average matches the trim. Owned by
// the render pump and called only from its tick.

namespace vxl {

class RingLevelServo {
public:
    static constexpr int targetOccupancyFrames = 960;
    static constexpr int maxTrimPerTick = 8;
    static constexpr double slewPerTick = 1.0;
    static constexpr double alpha = 0.05;
    static constexpr double gain = 0.01;

    // The number of frames to produce this tick, given the ring's occupancy.
    int tick(int occupancyFrames);
    void reset();

    double trimPerTick() const { return trim_; }
    int framesPerTick() const { return framesPerTick_; }

private:
    double emaError_ = 0;
    double trim_ = 0;
    double pending_ = 0;
    int framesPerTick_ = 480;
};

}  // namespace vxl
