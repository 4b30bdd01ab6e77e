/*
 * Drives KeepAwake through its real backend onto simulated power assertions. The tests write flags
 * and then compare three views of the outcome: the kinds KeepAwake believes it holds, the calls
 * and assertions the simulation recorded, and the log lines.
 */
#include "HostCore/System/KeepAwake.h"

#include <gtest/gtest.h>

#include "Platform/sim/SimPowerAssertions.h"
#include "common/Log.h"

namespace tolvane {
namespace {

using platform::SimPowerAssertions;
using Type = platform::PowerAssertions::Type;
using Kind = KeepAwake::Kind;

struct KeepAwakeFixture {
    // Shared with the backend so that a test can inspect and steer the simulation. It must stay
    // declared before `awake`, whose initializer uses it.
    std::shared_ptr<SimPowerAssertions> power = std::make_shared<SimPowerAssertions>();
    KeepAwake awake{true, std::make_unique<SystemPowerBackend>(power)};
};

TEST(KeepAwake, HoldsNothingBeforeStartAndSystemIdleAfter) {
    KeepAwakeFixture f;
    Log::Capture capture;
    // This write already runs through apply(), but the stopped state keeps it from asking the
    // system for anything.
    f.awake.setSessionActive(false);
    EXPECT_TRUE(f.awake.heldKinds().empty());
    EXPECT_EQ(f.power->createCalls(), 0);
    f.awake.start();
    EXPECT_EQ(f.awake.heldKinds(), std::set<Kind>{Kind::systemIdle});
    const auto held = f.power->held();
    ASSERT_EQ(held.size(), 1u);
    const auto& [id, assertion] = *held.begin();
    EXPECT_EQ(assertion, (SimPowerAssertions::Held{Type::preventUserIdleSystemSleep,
                                                   "Korvel keeps this computer awake so your laptop can connect"}));
    EXPECT_TRUE(capture.contains("info [power] holding systemIdle assertion " + std::to_string(id)));
    // Writing an unchanged flag makes no system call.
    f.awake.setEnabled(true);
    f.awake.setEnabled(true);
    EXPECT_EQ(f.power->createCalls(), 1);
}

TEST(KeepAwake, SessionHoldsTheDisplayAndDisablingReleasesOnlyTheSystem) {
    KeepAwakeFixture f;
    f.awake.start();
    f.awake.setSessionActive(true);
    EXPECT_EQ(f.awake.heldKinds(), (std::set<Kind>{Kind::systemIdle, Kind::displayIdle}));
    f.awake.setEnabled(false);
    EXPECT_EQ(f.awake.heldKinds(), std::set<Kind>{Kind::displayIdle});
    f.awake.setEnabled(true);
    f.awake.setSessionActive(false);
    EXPECT_EQ(f.awake.heldKinds(), std::set<Kind>{Kind::systemIdle});
    // The three creations are the system at start(), the display with the session, and the system
    // again after re-enabling; the two releases are the system and then the display.
    EXPECT_EQ(f.power->createCalls(), 3);
    EXPECT_EQ(f.power->released().size(), 2u);
    EXPECT_EQ(f.power->held().size(), 1u);
}

TEST(KeepAwake, StopReleasesBothUntilTheNextStart) {
    KeepAwakeFixture f;
    f.awake.start();
    f.awake.setSessionActive(true);
    // Capturing starts after both assertions are taken, and stop() must then log one release for
    // each.
    Log::Capture capture;
    f.awake.stop();
    EXPECT_TRUE(f.awake.heldKinds().empty());
    EXPECT_TRUE(f.power->held().empty());
    EXPECT_EQ(capture.count("[power] released "), 2u);
    f.awake.setSessionActive(true);
    EXPECT_TRUE(f.awake.heldKinds().empty());
    // Both flags outlived stop(), so start() takes both kinds again without another write.
    f.awake.start();
    EXPECT_EQ(f.awake.heldKinds(), (std::set<Kind>{Kind::systemIdle, Kind::displayIdle}));
}

TEST(KeepAwake, RefusedAssertionIsWarnedAndTriedAgainOnTheNextWrite) {
    KeepAwakeFixture f;
    f.power->refuse(Type::preventUserIdleDisplaySleep);
    Log::Capture capture;
    f.awake.start();
    f.awake.setSessionActive(true);
    // The value is unchanged, yet the display is asked for again because the refusal left it
    // unheld; hence two warnings.
    f.awake.setSessionActive(true);
    EXPECT_EQ(f.awake.heldKinds(), std::set<Kind>{Kind::systemIdle});
    EXPECT_EQ(capture.count("WARN [power] the system refused the displayIdle assertion"), 2u);
    f.power->refuse(Type::preventUserIdleDisplaySleep, false);
    // Lifting the refusal does nothing by itself: KeepAwake does not retry on its own, and it
    // takes this write to obtain the assertion.
    f.awake.setSessionActive(true);
    EXPECT_EQ(f.awake.heldKinds(), (std::set<Kind>{Kind::systemIdle, Kind::displayIdle}));
}

}  // namespace
}  // namespace tolvane
