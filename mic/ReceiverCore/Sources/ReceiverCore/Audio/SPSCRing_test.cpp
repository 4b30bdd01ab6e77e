/*
 * Checks the ring first from a single thread, where every count is predictable, and then with a
 * real producer and consumer running together. Numbered frames make a lost, repeated or swapped
 * sample visible by its value. The single-thread cases cover wrapping, a partly accepted push, and
 * the two ways of emptying the ring.
 */
#include "ReceiverCore/Audio/SPSCRing.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vxl {
namespace {

// Interleaved stereo frames whose left sample is the frame's number and
// right sample its negative.
std::vector<float> frames(int first, int count) {
    std::vector<float> v;
    for (int i = 0; i < count; ++i) {
        v.push_back(float(first + i));
        v.push_back(-float(first + i));
    }
    return v;
}

TEST(SPSCRing, RefusesNonPositiveSizes) {
    EXPECT_THROW(SPSCRing(0, 2), std::invalid_argument);
    EXPECT_THROW(SPSCRing(10, 0), std::invalid_argument);
}

TEST(SPSCRing, PushAcrossTheEndWrapsAndPopsInOrder) {
    SPSCRing ring(12000, 2);
    std::vector<float> sink(2 * 12000);
    // Move both counters to 11990.
    for (int moved = 0; moved < 11990;) {
        // Equal pushes and pops advance both counters while leaving the ring empty; the last round
        // moves 990 frames to land on 11990.
        const int n = std::min(1000, 11990 - moved);
        ASSERT_EQ(ring.push(frames(0, n).data(), n), n);
        ASSERT_EQ(ring.pop(sink.data(), n), n);
        moved += n;
    }
    const auto wrapped = frames(500, 20);
    EXPECT_EQ(ring.push(wrapped.data(), 20), 20);
    EXPECT_EQ(ring.occupancyFrames(), 20);
    std::vector<float> out(40);
    // Asking for 50 frames is within bounds although the buffer holds 20, because just 20 are in
    // the ring.
    EXPECT_EQ(ring.pop(out.data(), 50), 20);
    EXPECT_EQ(out, wrapped);
    EXPECT_EQ(ring.occupancyFrames(), 0);
}

TEST(SPSCRing, FullRingTakesWhatFitsAndAFlushEmptiesItAtTheNextPop) {
    SPSCRing ring(12000, 2);
    const auto big = frames(0, 11800);
    ASSERT_EQ(ring.push(big.data(), 11800), 11800);
    const auto more = frames(0, 480);
    // Only 12000 - 11800 = 200 frames are free, so the rest of the block is refused.
    EXPECT_EQ(ring.push(more.data(), 480), 200);
    EXPECT_EQ(ring.occupancyFrames(), 12000);
    EXPECT_EQ(ring.push(more.data(), 480), 0);

    ring.requestFlush();
    EXPECT_EQ(ring.occupancyFrames(), 12000);  // the consumer carries it out
    std::vector<float> out(2 * 512);
    // This pop is used up by the flush; frames pushed after it are delivered normally.
    EXPECT_EQ(ring.pop(out.data(), 512), 0);
    EXPECT_EQ(ring.occupancyFrames(), 0);
    ASSERT_EQ(ring.push(more.data(), 480), 480);
    EXPECT_EQ(ring.pop(out.data(), 512), 480);
}

TEST(SPSCRing, ClearWhileConsumerStoppedEmptiesAtOnce) {
    SPSCRing ring(100, 2);
    ring.push(frames(0, 60).data(), 60);
    ring.clearWhileConsumerStopped();
    EXPECT_EQ(ring.occupancyFrames(), 0);
    std::vector<float> out(2 * 10);
    EXPECT_EQ(ring.pop(out.data(), 10), 0);
}

// One producer thread and one consumer thread: every frame arrives once, in
// order, whatever the interleaving.
TEST(SPSCRing, ProducerAndConsumerThreadsSeeEveryFrameInOrder) {
    // The capacity is no multiple of the block sizes 37 and 64, so copies get split at varying
    // places.
    SPSCRing ring(257, 2);
    // Below 2^24 each frame number is exact as a float, so the comparison with == is valid.
    constexpr int total = 200000;
    std::thread producer([&] {
        int next = 0;
        while (next < total) {
            const int n = std::min(37, total - next);
            // A full ring takes fewer frames or none; next advances by what was taken, and the
            // remainder is built again on the next round.
            next += ring.push(frames(next, n).data(), n);
        }
    });
    std::vector<float> out(2 * 64);
    int expected = 0;
    bool inOrder = true;
    while (expected < total) {
        const int got = ring.pop(out.data(), 64);
        for (int i = 0; i < got; ++i) {
            // The result is collected in a flag because a failing ASSERT would return while the
            // producer thread is still joinable, which ends the program.
            inOrder = inOrder && out[std::size_t(2 * i)] == float(expected) && out[std::size_t(2 * i + 1)] == -float(expected);
            ++expected;
        }
    }
    producer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(ring.occupancyFrames(), 0);
}

}  // namespace
}  // namespace vxl
