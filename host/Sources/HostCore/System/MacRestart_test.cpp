/*
 * Checks, with simulated restart actions, that politeRestart passes on both success and refusal,
 * that a refused call is still counted, and that the message type keeps its value.
 */
#include "HostCore/System/MacRestart.h"

#include <gtest/gtest.h>

#include "Platform/sim/SimRestartActions.h"

namespace tolvane {
namespace {

TEST(MacRestart, PoliteRestartHandsBackTheSystemsRefusal) {
    platform::SimRestartActions actions;
    EXPECT_EQ(MacRestart::messageType, 0x5231);
    EXPECT_EQ(MacRestart::politeRestart(actions), std::nullopt);
    actions.setRestartError(std::string("refused"));
    EXPECT_EQ(MacRestart::politeRestart(actions), "refused");
    EXPECT_EQ(actions.restarts(), 2);
}

}  // namespace
}  // namespace tolvane
