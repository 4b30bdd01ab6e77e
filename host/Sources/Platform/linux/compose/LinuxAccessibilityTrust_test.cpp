/*
 * Checks that the trust answer comes from the input backend at the moment of asking, using an X11
 * backend whose server is killed midway, a uinput backend without devices, and no backend at all.
 */
#include "Platform/linux/compose/LinuxAccessibilityTrust.h"

#include <gtest/gtest.h>

#include "Platform/linux/LinuxInputEvents.h"
#include "Platform/linux/x11/X11InputEvents.h"
#include "common/Scheduler.h"
#include "common/testing/TempDir.h"
#include "common/testing/XServer.h"

namespace tolvane::platform {
namespace {

using common::testing::TempDir;
using common::testing::XServer;

TEST(LinuxAccessibilityTrust, FollowsTheX11BackendInUse) {
    std::string why;
    auto server = XServer::start(XServer::Options{}, &why);
    if (!server) GTEST_SKIP() << why;
    common::ManualClock clock;
    common::ManualScheduler scheduler(clock);
    auto input = std::make_shared<X11InputEvents>(server->displayName(), nullptr, scheduler);
    const LinuxAccessibilityTrust trust(input);
    EXPECT_TRUE(trust.isTrusted());
    // Nothing can be sent once the server is gone.
    server->kill();
    // The same const object now answers differently, because isTrusted() forwards to the backend
    // each time and keeps no result of its own.
    EXPECT_FALSE(trust.isTrusted());
}

TEST(LinuxAccessibilityTrust, UinputIsTrustedOnlyWithItsDevices) {
    TempDir tmp;
    // A path that is no uinput device makes no devices.
    const LinuxAccessibilityTrust trust(std::make_shared<LinuxInputEvents>((tmp / "uinput").string()));
    EXPECT_FALSE(trust.isTrusted());
    // With no backend, the null check in isTrusted() answers before the pointer is used.
    EXPECT_FALSE(LinuxAccessibilityTrust(nullptr).isTrusted());
}

}  // namespace
}  // namespace tolvane::platform
