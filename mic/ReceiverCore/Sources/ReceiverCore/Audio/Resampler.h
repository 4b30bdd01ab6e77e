#pragma once
// Linear-interpolation resampler for ratios between 0.999 and 1.001 (input
// samples per output sample). It carries its fractional read position and up
// to two input samples from one call to the next. At ratio 1.0 from a reset
// it copies its input unchanged, which is how the render pump runs it.
//
// Callers keep to: outputCount ≥ 1, ratio within ratioMin ... ratioMax, and
// process() given exactly the input count that inputNeeded() just returned
// for the same output count and ratio. Within those limits it never reads
// past the input it was given.

#include <array>

namespace vxl {

class Resampler {
public:
    static constexpr double ratioMin = 0.999;
    static constexpr double ratioMax = 1.001;

    // New input samples the next process() with these arguments needs.
    int inputNeeded(int outputCount, double ratio) const;
    void process(const float* input, int inputCount, float* output, int outputCount, double ratio);
    void reset();

    double phase() const { return phase_; }
    int pendingCount() const { return pendingCount_; }
    const std::array<float, 2>& pendingSamples() const { return pendingSamples_; }

private:
    double phase_ = 0;
    std::array<float, 2> pendingSamples_{0, 0};
    int pendingCount_ = 0;
};

}  // namespace vxl
