/*
 * Feeds the servo fixed ring levels and checks the trim and the frame counts that come back, at
 * the target, at both limits and at a fractional trim.
 */
#include "ReceiverCore/Audio/RingLevelServo.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vxl {
namespace {

TEST(RingLevelServo, AtTheTargetLevelEveryTickIs480) {
    RingLevelServo s;
    for (int i = 0; i < 100; ++i) ASSERT_EQ(s.tick(960), 480);
    EXPECT_EQ(s.trimPerTick(), 0.0);
}

TEST(RingLevelServo, EmptyRingRaisesTheTrimByAtMostOneFramePerTickUpToEight) {
    RingLevelServo s;
    // The smoothed error is 960 * 0.05 = 48, so the trim is 0.48; that is less than a whole frame
    // and is carried over.
    EXPECT_EQ(s.tick(0), 480);
    EXPECT_NEAR(s.trimPerTick(), 0.48, 1e-12);
    double previous = s.trimPerTick();
    for (int i = 0; i < 2000; ++i) {
        const int frames = s.tick(0);
        ASSERT_GE(frames, 480);
        ASSERT_LE(frames, 488);
        ASSERT_LE(s.trimPerTick() - previous, 1.0 + 1e-12);
        previous = s.trimPerTick();
    }
    EXPECT_EQ(s.trimPerTick(), 8.0);
    EXPECT_EQ(s.tick(0), 488);
}

TEST(RingLevelServo, FullRingLowersTheCountDownTo472) {
    RingLevelServo s;
    for (int i = 0; i < 2000; ++i) {
        const int frames = s.tick(12000);
        ASSERT_GE(frames, 472);
        ASSERT_LE(frames, 480);
    }
    // The trim passes through whole numbers from -1 to -8, so no fraction is left over and the
    // count is exactly 472.
    EXPECT_EQ(s.trimPerTick(), -8.0);
    EXPECT_EQ(s.framesPerTick(), 472);
}

TEST(RingLevelServo, HalfAFrameOfTrimAlternates480And481) {
    RingLevelServo s;
    // An error of 1000 frames makes the smoothed error 50 and the trim 0.5;
    // 910 frames then keeps the error at 50.
    EXPECT_EQ(s.tick(-40), 480);
    ASSERT_EQ(s.trimPerTick(), 0.5);
    int sum = 480;
    for (int i = 0; i < 9; ++i) {
        const int frames = s.tick(910);
        // The carried 0.5 plus the trim of 0.5 makes a whole frame on even i; on odd i only 0.5
        // builds up.
        EXPECT_EQ(frames, i % 2 == 0 ? 481 : 480) << i;
        sum += frames;
    }
    EXPECT_EQ(sum, 10 * 480 + 5);  // the average matches the trim exactly
    s.reset();
    EXPECT_EQ(s.trimPerTick(), 0.0);
    EXPECT_EQ(s.framesPerTick(), 480);
}

}  // namespace
}  // namespace vxl
