// KWin refusing this program its screen casts, which a desktop file that
// does not list the program means: the capture says why, and the desktop
// choice takes the picture elsewhere and says why too.

#include <gtest/gtest.h>

#include "Platform/linux/compose/WaylandDesktop.h"
#include "Platform/linux/kwin/KWinDisplays.h"
#include "Platform/linux/kwin/KWinScreenCapture.h"
#include "Platform/linux/testing/CapturedFrames.h"
#include "Platform/linux/testing/KWinTesting.h"
#include "common/testing/KWinSession.h"
#include "common/testing/TempDir.h"

namespace tolvane::platform {
namespace {

using common::testing::KWinSession;
using testing::CapturedFrames;

// The same refusal is looked at from two sides: first through KWinScreenCapture and its stream,
// then through probeDesktop() and chooseDesktop() run against the same session.
TEST(KWinRefusalTest, AProgramTheDesktopFileDoesNotListIsRefusedTheScreenCastsAndSaysWhy) {
    auto options = testing::kwinAllowing({"zkde_screencast_unstable_v1", "org_kde_kwin_fake_input"}, 1280, 720);
    options.allowed = {{"/usr/bin/some-other-program", {"zkde_screencast_unstable_v1"}}};
    std::string why;
    auto session = KWinSession::start(options, &why);
    // A machine where the KWin session cannot start skips the test; once it runs, failing to open
    // its displays counts as a failure.
    if (!session) GTEST_SKIP() << why;
    auto displays = testing::openKWinDisplays(*session, why);
    ASSERT_TRUE(displays) << why;
    // The outputs are everybody's; the screen casts are not.
    EXPECT_EQ(displays->connection()->screencastVersion(), 0u);
    KWinScreenCapture capture(displays, session->pipeWireSocket());
    EXPECT_FALSE(capture.reachable());
    CapturedFrames frames;
    auto stream = capture.makeStream(displays->mainDisplay(), testing::testSettings(0, 0), frames.handler(),
                                     frames.stopHandler());
    const auto started = stream->start();
    EXPECT_FALSE(started.ok());
    EXPECT_NE(started.text().find("does not allow this program"), std::string::npos) << started.text();
    // Creating a display fails in this session too, not only capturing the main one.
    EXPECT_FALSE(displays->create({}, nullptr)->apply({false, {{1024, 768, 60}}}).ok());

    using common::testing::ScopedEnv;
    // probeDesktop() takes no arguments and finds the desktop through the environment, so the test
    // session's socket and bus have to be put there first.
    ScopedEnv type("XDG_SESSION_TYPE", "wayland");
    ScopedEnv wayland("WAYLAND_DISPLAY", session->waylandDisplay().c_str());
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", session->busAddress().c_str());
    ScopedEnv noSway("SWAYSOCK", nullptr);
    // An inherited TOLVANE_DESKTOP=x11 would make probeDesktop() return before it looks at Wayland
    // at all.
    ScopedEnv forced("TOLVANE_DESKTOP", nullptr);
    const auto choice = chooseDesktop(probeDesktop());
    // The backend stays kwin because kwinOutputs alone selects it; a missing kwinScreencast
    // changes only the refusal and the reason.
    EXPECT_EQ(choice.backend, DesktopBackend::kwin);
    EXPECT_FALSE(choice.refusal.empty());
    // The text is matched only up to the bracket, since what follows depends on whether this
    // session's bus has a portal.
    EXPECT_NE(choice.reason.find("KWin does not allow this program its screen-cast protocol (the desktop file's "
                                 "X-KDE-Wayland-Interfaces)"),
              std::string::npos)
        << choice.reason;
}

}  // namespace
}  // namespace tolvane::platform
