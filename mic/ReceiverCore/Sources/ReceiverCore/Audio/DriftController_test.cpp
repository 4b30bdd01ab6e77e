/*
 * Drives the controller through settling, learning, slipping and reset with hand-chosen
 * occupancies. Tests that need a learnt target first spend 500 ticks settling, because the target
 * is fixed on the last of those ticks and slips are ordered only after it.
 */
#include "ReceiverCore/Audio/DriftController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace vxl {
namespace {

using Directive = DriftController::Directive;

TEST(DriftController, SettlesWithoutSlipsThenLearnsTheTarget) {
    DriftController d;
    d.beginSession(2000);
    EXPECT_EQ(d.targetOccupancy(), 2880);
    EXPECT_EQ(d.smoothedOccupancy(), 2000.0);
    EXPECT_TRUE(d.isSettling());
    for (int i = 1; i <= 500; ++i) {
        // Far from any target: still no slip while settling.
        ASSERT_EQ(d.tick(i % 2 ? 100 : 12000), Directive::hold()) << "tick " << i;
    }
    EXPECT_FALSE(d.isSettling());
    const double smoothed = d.smoothedOccupancy();
    // lround takes halves away from zero, as the controller's own rounding does, so both sides
    // agree even on a tie.
    EXPECT_EQ(d.targetOccupancy(), std::clamp(int(std::lround(smoothed)), 2880, 6720));
}

TEST(DriftController, LearntTargetIsClampedToTheSessionRange) {
    struct Case {
        int begin;
        int steady;
        int target;
    };
    // A constant input equal to the starting value leaves the average where it began, so the clamp
    // alone decides: 9000 is cut to 6720, 100 is raised to 2880 and 4000 is kept.
    for (const Case c : {Case{9000, 9000, 6720}, Case{100, 100, 2880}, Case{4000, 4000, 4000}}) {
        DriftController d;
        d.beginSession(c.begin);
        EXPECT_EQ(d.targetOccupancy(), std::clamp(c.begin, 2880, 6720));
        for (int i = 0; i < 500; ++i) d.tick(c.steady);
        EXPECT_EQ(d.targetOccupancy(), c.target) << c.begin;
    }
}

// A tracking controller with target 3840 and smoothed 3840: one tick with
// occupancy o sets the smoothed value to 3840 + (o - 3840) * 0.01.
TEST(DriftController, SlipsOnlyBeyondTheDeadbandRoundingHalfAwayFromZero) {
    struct Case {
        int occupancy;
        double smoothedAfterStep1;
        Directive expected;
        double smoothedAfter;
    };
    // 99890 gives 3840 + 96050 * 0.01 = 4800.5, which rounds to 4801, 961 above the target and
    // past the deadband of 960; 4800.4 rounds to 4800 and holds. Below the target, 2879.5 rounds
    // up to 2880 and holds. A slip also shifts the average by 480, leaving 4320.5.
    const Case cases[] = {
        {99880, 4800.4, Directive::hold(), 4800.4},
        {99890, 4800.5, Directive::dropSamples(480), 4320.5},
        {-92210, 2879.5, Directive::hold(), 2879.5},
        {-92220, 2879.4, Directive::insertSilence(480), 3359.4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.smoothedAfterStep1);
        DriftController d;
        d.beginSession(3840);
        for (int i = 0; i < 500; ++i) d.tick(3840);
        ASSERT_EQ(d.targetOccupancy(), 3840);
        ASSERT_EQ(d.smoothedOccupancy(), 3840.0);
        EXPECT_EQ(d.tick(c.occupancy), c.expected);
        EXPECT_NEAR(d.smoothedOccupancy(), c.smoothedAfter, 1e-9);
    }
}

TEST(DriftController, ResetReturnsToTheDefaults) {
    DriftController d;
    d.beginSession(6000);
    d.tick(6000);
    d.reset();
    EXPECT_EQ(d.targetOccupancy(), 3840);
    EXPECT_EQ(d.smoothedOccupancy(), 3840.0);
    EXPECT_FALSE(d.isSettling());
}

}  // namespace
}  // namespace vxl
