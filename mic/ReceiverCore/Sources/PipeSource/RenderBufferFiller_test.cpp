/*
 * Runs the filler against a real ring, once with audio not expected and once with it expected,
 * first with too few frames queued and then with exactly enough.
 */
#include "PipeSource/RenderBufferFiller.h"

#include <gtest/gtest.h>

#include <vector>

namespace vxl {
namespace {

TEST(RenderBufferFiller, FillsFromTheRingZeroesTheRestAndCountsUnderrunsOnlyWhileAudioIsExpected) {
    for (std::uint64_t expect : {0u, 1u}) {
        SCOPED_TRACE(expect);
        auto ring = std::make_shared<SPSCRing>(12000, 2);
        auto counters = std::make_shared<Counters>();
        auto expectAudio = std::make_shared<AtomicU64>(expect);
        RenderBufferFiller filler(ring, counters, expectAudio);
        std::vector<float> audio(200, 0.5f);
        ASSERT_EQ(ring->push(audio.data(), 100), 100);

        // Prefilled with 9.0 so that the zeros checked past sample 200 can only come from the
        // filler.
        std::vector<float> device(2 * 512, 9.0f);
        EXPECT_EQ(filler.fillInterleaved(device.data(), 512, 2), 100);
        EXPECT_EQ(std::vector<float>(device.begin(), device.begin() + 200), audio);
        EXPECT_EQ(std::vector<float>(device.begin() + 200, device.end()), std::vector<float>(2 * 412, 0.0f));
        EXPECT_EQ(counters->zeroFillFrames.value(), 412u);
        // The flag value doubles as the expected count: 0 leaves the short fill uncounted and 1
        // counts it once.
        EXPECT_EQ(counters->underruns.value(), expect);
        EXPECT_EQ(counters->framesRendered.value(), 512u);

        // Enough in the ring: nothing zero-filled, no underrun.
        ring->push(std::vector<float>(2 * 64, 0.25f).data(), 64);
        EXPECT_EQ(filler.fillInterleaved(device.data(), 64, 2), 64);
        EXPECT_EQ(counters->underruns.value(), expect);
        EXPECT_EQ(counters->framesRendered.value(), 576u);
    }
}

}  // namespace
}  // namespace vxl
