// The way of input each desktop takes, decided from what was found at start.

#include "Platform/linux/compose/DesktopFallbacks.h"

#include <gtest/gtest.h>

namespace tolvane::platform {
namespace {

// Each row is a made-up InputProbe given straight to chooseInputBackend, so the test needs no
// compositor, portal or X server and does not depend on the machine it runs on.
TEST(InputBackendChoice, FollowsTheDesktopWhatIsAllowedAndWhatCanBeWritten) {
    using D = DesktopBackend;
    using C = InputBackendChoice;
    // The probes are filled by position, in the order InputProbe declares its fields. Swapping two
    // of its bools, or adding one in the middle, would still compile but change what the rows
    // mean, so the table must change with the struct.
    struct Case {
        const char* name;
        InputProbe probe;
        C expected;
    };
    // desktop, compositor takes input, RemoteDesktop portal, portal granted, X display, XTEST, uinput writable
    const Case cases[] = {
        {"sway takes input itself", {D::wlroots, true, false, false, true, true, true}, C::compositor},
        {"Mutter takes input itself", {D::mutter, true, false, false, true, true, false}, C::compositor},
        {"Mutter refuses, XWayland answers", {D::mutter, false, false, false, true, true, true}, C::xtest},
        {"another compositor, portal allowed", {D::portal, false, true, true, true, true, true}, C::portal},
        {"another compositor, portal not allowed yet, uinput writable",
         {D::portal, false, true, false, true, true, true}, C::uinput},
        {"another compositor, portal not allowed yet, no uinput", {D::portal, false, true, false, true, true, false},
         C::portal},
        {"another compositor without the RemoteDesktop portal, uinput writable",
         {D::portal, false, false, false, true, true, true}, C::uinput},
        {"another compositor without the portal or uinput, XWayland",
         {D::portal, false, false, false, true, true, false}, C::xtest},
        {"a grant kept but the portal gone", {D::portal, false, false, true, false, false, true}, C::uinput},
        {"X session with XTEST", {D::x11, false, false, false, true, true, true}, C::xtest},
        {"X display without XTEST, uinput writable", {D::x11, false, false, false, true, false, true}, C::uinput},
        {"X display without XTEST or uinput", {D::x11, false, false, false, true, false, false}, C::xtest},
        {"no desktop", {D::none, false, false, false, false, false, false}, C::uinput},
    };
    for (const auto& c : cases) {
        // All rows share the same two checks; the trace puts the row's name in a failure message.
        SCOPED_TRACE(c.name);
        const auto decision = chooseInputBackend(c.probe);
        // For "a grant kept but the portal gone", the grant check fails because
        // remoteDesktopPortal is false, and the writable uinput is then taken.
        EXPECT_EQ(decision.backend, c.expected);
        // addInput puts the reason into its log line, so every choice has to bring one.
        EXPECT_FALSE(decision.reason.empty());
    }
}

}  // namespace
}  // namespace tolvane::platform
