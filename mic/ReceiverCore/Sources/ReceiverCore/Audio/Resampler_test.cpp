#include "ReceiverCore/Audio/Resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace vxl {
namespace {

TEST(Resampler, RatioOneCopiesItsInput) {
    Resampler r;
    std::vector<float> in(480), out(480);
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 480; ++i) in[std::size_t(i)] = std::sin(float(round * 480 + i) * 0.01f);
        ASSERT_EQ(r.inputNeeded(480, 1.0), 480);
        r.process(in.data(), 480, out.data(), 480, 1.0);
        EXPECT_EQ(out, in);
        EXPECT_EQ(r.pendingCount(), 0);
        EXPECT_EQ(r.phase(), 0.0);
    }
}

TEST(Resampler, FastRatioCarriesOneSampleAndTheFraction) {
    Resampler r;
    ASSERT_EQ(r.inputNeeded(480, 1.001), 481);
    std::vector<float> in(481), out(480);
    for (int i = 0; i < 481; ++i) in[std::size_t(i)] = float(i);
    r.process(in.data(), 481, out.data(), 480, 1.001);
    EXPECT_EQ(r.pendingCount(), 1);
    EXPECT_EQ(r.pendingSamples()[0], 480.0f);
    EXPECT_NEAR(r.phase(), 0.48, 1e-9);
    EXPECT_NEAR(out[479], 479 * 1.001, 1e-3);
    r.reset();
    EXPECT_EQ(r.pendingCount(), 0);
    EXPECT_EQ(r.phase(), 0.0);
}

// A ramp comes out as the ramp at the read positions, across calls of
// varying size and ratio, and no call reads beyond what inputNeeded asked
// for (each call's input is a vector of exactly that size).
TEST(Resampler, InterpolatesARampAcrossCallsWithinItsInput) {
    struct Case {
        double ratio;
        std::vector<int> counts;
    };
    std::mt19937 rng(7);
    std::vector<int> varied;
    for (int i = 0; i < 200; ++i) varied.push_back(int(rng() % 640) + 1);
    const Case cases[] = {
        {1.001, varied},
        {0.999, varied},
        {1.0005, varied},
        // Positions that the multiplication puts on a whole number while the
        // running sum lands just above it.
        {0.999, {1001, 480, 1001}},
        {1.0005, {2001, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ratio);
        Resampler r;
        double consumed = 0;  // ramp value of the next new input sample
        double position = 0;  // ramp position of the next output
        for (int n : c.counts) {
            const int need = r.inputNeeded(n, c.ratio);
            std::vector<float> in(static_cast<std::size_t>(need)), out(static_cast<std::size_t>(n));
            for (int i = 0; i < need; ++i) in[std::size_t(i)] = float(consumed + i);
            r.process(in.data(), need, out.data(), n, c.ratio);
            consumed += need;
            for (int k = 0; k < n; ++k) {
                ASSERT_NEAR(out[std::size_t(k)], position, 0.05) << "output " << k << " of " << n;
                position += c.ratio;
            }
        }
    }
}

}  // namespace
}  // namespace vxl
