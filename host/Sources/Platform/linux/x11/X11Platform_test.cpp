// Which picture the Linux platform streams: the X display named by DISPLAY,
// or, with none reachable, the test pattern, said in the log and in the
// screen-recording check.

#include <gtest/gtest.h>

#include "common/Log.h"
#include "Platform/Platform.h"
#include "common/testing/TempDir.h"
#include "common/testing/XServer.h"

namespace tolvane::platform {
namespace {

using common::testing::ScopedEnv;
using common::testing::XServer;

// Runs against a virtual server of its own, started at 1024x768, so the bounds can be checked
// exactly whatever screen the machine has.
TEST(LinuxPlatformPicture, StreamsTheMonitorsOfTheXDisplayNamedByDISPLAY) {
    std::string why;
    auto server = XServer::start(XServer::Options{XServer::Kind::xvfb, 1024, 768}, &why);
    // A machine where no such server can start skips the test, with the reason in its output, and
    // does not fail it.
    if (!server) GTEST_SKIP() << why;
    ScopedEnv display("DISPLAY", server->displayName().c_str());
    Log::Capture log;
    const Platform p = makeLinuxPlatform();
    EXPECT_TRUE(p.screenCaptureAccess->preflight());
    const auto active = p.displayConfiguration->activeDisplays();
    // Stops the test here on a wrong count, since active[0] is read next and an empty list has no
    // such element.
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(p.displayConfiguration->bounds(active[0]), (Rect{0, 0, 1024, 768}));
    std::vector<std::uint32_t> shareable;
    {
        auto listed = p.screenCapture->shareableDisplays();
        ASSERT_TRUE(listed.ok()) << listed.status().text();
        shareable = *listed;
    }
    // Vector equality covers ids and order: an id taken from the display configuration must name
    // the same monitor to the capture.
    EXPECT_EQ(shareable, active);
    EXPECT_TRUE(log.contains("info [display] streaming X display " + server->displayName()));

    // The server goes: nothing left to record.
    server->kill();
    // The same Platform is asked again, so an answer remembered from the first preflight would
    // fail here.
    EXPECT_FALSE(p.screenCaptureAccess->preflight());
}

TEST(LinuxPlatformPicture, WithoutAnXDisplayItSaysSoAndStreamsTheTestPattern) {
    struct Case {
        // Null stands for DISPLAY not being set at all, which has its own reason in the log line.
        const char* display;
        std::string line;
    };
    const Case cases[] = {
        {":4091", "WARN [display] no desktop to stream (couldn't open X display :4091); clients see a test pattern"},
        {nullptr,
         "WARN [display] no desktop to stream (neither an X nor a Wayland display is set); clients see a test pattern"},
    };
    // Cleared for both cases, since the second expects a line saying that no Wayland display is
    // set either.
    ScopedEnv noWayland("WAYLAND_DISPLAY", nullptr);
    ScopedEnv noSession("XDG_SESSION_TYPE", nullptr);
    for (const auto& c : cases) {
        ScopedEnv display("DISPLAY", c.display);
        Log::Capture log;
        const Platform p = makeLinuxPlatform();
        EXPECT_FALSE(p.screenCaptureAccess->preflight());
        EXPECT_TRUE(log.contains(c.line)) << c.line;
        std::vector<std::uint32_t> shareable;
        {
            // Listing has to succeed although preflight said no: the missing desktop is not an
            // error to whoever asks for displays.
            auto listed = p.screenCapture->shareableDisplays();
            EXPECT_TRUE(listed.ok()) << listed.status().text();
            shareable = *listed;
        }
    }
}

}  // namespace
}  // namespace tolvane::platform
