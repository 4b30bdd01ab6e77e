#include "ReceiverCore/Audio/Resampler.h"

#include <algorithm>
#include <cmath>

namespace vxl {

int Resampler::inputNeeded(int outputCount, double ratio) const {
    const double q = ratio * (outputCount - 1) + phase_;  // read position of the last output
    double need = std::floor(q) + 1;
    if (q != std::floor(q)) need += 1;  // interpolation reads the following sample
    const double end = std::floor(ratio * outputCount + phase_);  // where the next call starts
    need = std::max(need, end);
    return std::max(0, int(need) - pendingCount_);
}

void Resampler::process(const float* input, int inputCount, float* output, int outputCount, double ratio) {
    const int available = pendingCount_ + inputCount;
    auto sample = [&](int i) { return i < pendingCount_ ? pendingSamples_[std::size_t(i)] : input[i - pendingCount_]; };

    // The read position advances by repeated addition, while inputNeeded()
    // multiplies; the two can differ in the last bit. Reads are therefore
    // kept within the samples that are there (the last one is held).
    if (ratio == 1.0 && phase_ == 0.0 && pendingCount_ == 0 && inputCount >= outputCount) {
        // Every read position is whole: the output is the input (what the
        // loop below computes, without its per-sample arithmetic).
        std::copy(input, input + outputCount, output);
        const int carried = std::min(inputCount - outputCount, 2);
        for (int j = 0; j < carried; ++j) pendingSamples_[std::size_t(j)] = input[inputCount - carried + j];
        pendingCount_ = carried;
        return;
    }
    if (available == 0) {
        std::fill(output, output + outputCount, 0.0f);
        return;
    }
    double p = phase_;
    for (int k = 0; k < outputCount; ++k) {
        const int i = std::min(int(std::floor(p)), available - 1);
        float s = sample(i);
        const auto fraction = float(p - i);
        if (fraction != 0.0f && i + 1 < available) s = s + (sample(i + 1) - s) * fraction;
        output[k] = s;
        p += ratio;
    }

    // Carry what the next call starts with: at most the last two samples.
    int l = int(std::floor(p));
    l = std::clamp(l, std::max(0, available - 2), available);
    std::array<float, 2> carried{0, 0};
    const int count = available - l;
    for (int j = 0; j < count; ++j) carried[std::size_t(j)] = sample(l + j);
    pendingSamples_ = carried;
    pendingCount_ = count;
    phase_ = std::max(0.0, p - l);
}

void Resampler::reset() {
    phase_ = 0;
    pendingSamples_ = {0, 0};
    pendingCount_ = 0;
}

}  // namespace vxl
