/*
 * Checks, against simulated restart actions, that politeRestart passes the platform's answer
 * through unchanged, nothing or the refusal text, and that a refused attempt still counts as a
 * restart.
 */
#include "HostCore/System/SystemRestart.h"

#include <gtest/gtest.h>

#include "Platform/sim/SimRestartActions.h"

namespace tolvane {
namespace {

TEST(SystemRestart, PoliteRestartHandsBackTheSystemsRefusal) {
    platform::SimRestartActions actions;
    EXPECT_EQ(SystemRestart::messageType, 0x5231);
    EXPECT_EQ(SystemRestart::politeRestart(actions), std::nullopt);
    actions.setRestartError(std::string("refused"));
    EXPECT_EQ(SystemRestart::politeRestart(actions), "refused");
    EXPECT_EQ(actions.restarts(), 2);
}

}  // namespace
}  // namespace tolvane
