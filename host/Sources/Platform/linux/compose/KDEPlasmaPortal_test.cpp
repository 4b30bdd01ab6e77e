// KDE Plasma's own ScreenCast portal (xdg-desktop-portal with Plasma's
// backend, testing/KDEPortal.h) beside a headless KWin: what the setup
// window's consent keeps, whether a session then gets its picture without a
// dialog, the picture falling back to it from KWin's casts for one session at
// a time, and what happens when the portal goes or no longer takes the grant.
// KWin's headless outputs send no picture, through the portal neither (the
// portal's stream is a cast of KWin's): a stream here is one that started
// and runs, not one that shows colours (the stand-in portal's tests show
// those, KDEDesktop_test).

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "Platform/linux/compose/KDEDesktop.h"
#include "Platform/linux/portal/PortalScreenCapture.h"
#include "Platform/linux/shared/LinuxScreenCaptureAccess.h"
#include "Platform/linux/testing/CapturedFrames.h"
#include "Platform/linux/testing/KDEPortal.h"
#include "Platform/linux/testing/KWinTesting.h"
#include "Platform/sim/SimUserDefaults.h"
#include "common/Log.h"
#include "common/testing/KWinSession.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform {
namespace {

using common::testing::KWinSession;
using common::testing::waitFor;
using testing::CapturedFrames;
using testing::KDEPortal;
using namespace std::chrono_literals;

constexpr const char* kPlasmaGrantKey = "screenCastRestoreToken";

// KWin allowing this test program its casts and fake input (the portal's
// backend is allowed by its own desktop file), the portal beside it, and
// the host's grant of the portal, not given yet.
class KDEPlasmaPortalTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!KDEPortal::available(&why)) GTEST_SKIP() << why;
        kwin_ = KWinSession::start(testing::kwinAllowing({"zkde_screencast_unstable_v1", "org_kde_kwin_fake_input"}),
                                   &why);
        if (!kwin_) GTEST_SKIP() << why;
        displays_ = testing::openKWinDisplays(*kwin_, why);
        ASSERT_TRUE(displays_) << why;
        portal_ = KDEPortal::start(*kwin_, why);
        ASSERT_TRUE(portal_) << why;
        defaults_ = std::make_shared<SimUserDefaults>();
        grant_ = std::make_shared<PortalGrant>(defaults_, kPlasmaGrantKey);
        options_.busAddress = kwin_->busAddress();
    }

    // The setup window's consent: the portal's dialog, answered by the
    // person at the computer; the grant is kept.
    void allowInTheSetupWindow() {
        PortalScreenCaptureAccess access(grant_, options_, "the portal's access");
        EXPECT_EQ(access.state(), ScreenCaptureState::needsConsent);
        auto asked = std::async(std::launch::async, [&] { return access.request(); });
        ASSERT_TRUE(portal_->answer(60s)) << "the portal's dialog did not come or stayed: " << portal_->output();
        ASSERT_EQ(asked.wait_for(20s), std::future_status::ready);
        const auto allowed = asked.get();
        ASSERT_TRUE(allowed.ok()) << allowed.text() << "\n" << portal_->output();
        EXPECT_TRUE(grant_->granted());
        EXPECT_EQ(access.state(), ScreenCaptureState::granted);
    }

    // Mid-session: a kept grant is answered at once, else the request ends.
    PortalCaptureOptions unattended() const {
        PortalCaptureOptions o = options_;
        o.answerLimit = 5s;
        return o;
    }

    std::unique_ptr<KWinSession> kwin_;
    std::shared_ptr<KWinDisplays> displays_;
    std::unique_ptr<KDEPortal> portal_;
    std::shared_ptr<SimUserDefaults> defaults_;
    std::shared_ptr<PortalGrant> grant_;
    PortalCaptureOptions options_;
};

// Plasma 5.27's portal keeps the person's choice ("Allow restoring on future
// sessions", on in its dialog): the restore token of each session brings it
// back in the next without a dialog, session after session. The portal going
// away ends the stream with why (the cast's node goes with Plasma's backend).
TEST_F(KDEPlasmaPortalTest, TheSetupWindowsGrantBringsThePictureBackWithoutADialog) {
    allowInTheSetupWindow();
    if (HasFatalFailure()) return;
    PortalScreenCapture capture(displays_, grant_, unattended());
    const auto settings = testing::testSettings(1280, 720);
    const auto token = grant_->token();
    for (int session = 1; session <= 3; ++session) {
        SCOPED_TRACE(session);
        Log::Capture log;
        CapturedFrames frames;
        const auto asked = std::chrono::steady_clock::now();
        auto stream = capture.makeStream(displays_->mainDisplay(), settings, frames.handler(), frames.stopHandler());
        const auto started = stream->start();
        ASSERT_TRUE(started.ok()) << started.text();
        ASSERT_TRUE(waitFor([&] { return log.count("recording through the ScreenCast portal, PipeWire node") == 1; },
                            10s))
            << ::testing::PrintToString(log.lines()) << frames.stopped.value_or("") << portal_->output();
        // Answered at once, with no dialog at the computer.
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
        EXPECT_FALSE(portal_->dialogShown());
        // The grant stays kept (xdg-desktop-portal 1.16 hands the same
        // token back at every start).
        EXPECT_EQ(grant_->token(), token);
        if (session < 3) {
            std::this_thread::sleep_for(500ms);
            EXPECT_FALSE(frames.stopped) << *frames.stopped;
            stream->stop();
            continue;
        }
        portal_->kill();
        const auto stopped = frames.waitForStop(20s);
        ASSERT_TRUE(stopped) << ::testing::PrintToString(log.lines());
        EXPECT_NE(stopped->find("node went away"), std::string::npos) << *stopped;
        stream->stop();
    }
}

// The KDE picture with KWin's casts, which give none here: each session
// tries them, falls back to the portal within the bound with no dialog,
// and refuses virtual outputs only while the portal streams. A grant the
// portal no longer takes brings up its dialog, which the session's request
// takes away again within its limit; the grant is forgotten, and the next
// session's fall back ends with why instead of asking.
TEST_F(KDEPlasmaPortalTest, EachSessionTriesKWinFirstAndFallsBackWithoutADialog) {
    allowInTheSetupWindow();
    if (HasFatalFailure()) return;
    auto kwin = std::make_shared<KWinScreenCapture>(displays_, kwin_->pipeWireSocket());
    ASSERT_TRUE(kwin->reachable());
    PortalPicture portal;
    portal.grant = grant_;
    portal.capture = std::make_shared<PortalScreenCapture>(displays_, grant_, unattended());
    portal.access = std::make_shared<PortalScreenCaptureAccess>(grant_, options_, "the portal's access");
    auto kwinAccess = std::make_shared<LinuxScreenCaptureAccess>([] { return true; }, "KWin's access");
    auto picture = makeKDEPicture(displays_, kwin, kwinAccess, portal);
    const auto settings = testing::testSettings(1280, 720);
    const std::string fellBack =
        "WARN [video] KWin's screen casts gave no picture within 3 s of streaming; the picture goes through the "
        "ScreenCast portal for the rest of this session";
    for (int session = 1; session <= 2; ++session) {
        SCOPED_TRACE(session);
        Log::Capture log;
        CapturedFrames frames;
        auto stream = picture.capture->makeStream(displays_->mainDisplay(), settings, frames.handler(),
                                                  frames.stopHandler());
        ASSERT_TRUE(stream->start().ok());
        EXPECT_EQ(log.count(session == 1 ? "info [video] the picture goes through KWin's screen casts (the ScreenCast "
                                           "portal where they give no picture within 3 s)"
                                         : "info [video] the picture goes through KWin's screen casts again (the last "
                                           "session's went through the ScreenCast portal: KWin's screen casts gave no "
                                           "picture within 3 s of streaming)"),
                  1u)
            << ::testing::PrintToString(log.lines());
        ASSERT_TRUE(waitFor([&] { return log.count("recording through the ScreenCast portal, PipeWire node") == 1; },
                            20s))
            << ::testing::PrintToString(log.lines()) << frames.stopped.value_or("") << portal_->output();
        EXPECT_EQ(log.count(fellBack), 1u) << ::testing::PrintToString(log.lines());
        EXPECT_EQ(log.count("through KWin's PipeWire node"), 1u);
        EXPECT_FALSE(portal_->dialogShown());
        EXPECT_FALSE(frames.stopped) << *frames.stopped;
        // No virtual output while the portal streams.
        const auto refused = displays_->create({}, nullptr)->apply({false, {{1024, 768, 60}}});
        EXPECT_EQ(refused.code(), common::StatusCode::unavailable) << refused.text();
        EXPECT_NE(refused.text().find("the picture goes through the ScreenCast portal, which streams no virtual "
                                      "output"),
                  std::string::npos)
            << refused.text();
        stream->stop();
    }
    // The portal streams no more: a virtual output is asked of KWin again
    // (whose headless backend makes none).
    const auto asked = displays_->create({}, nullptr)->apply({false, {{1024, 768, 60}}});
    EXPECT_NE(asked.text().find("KWin refused the screen cast"), std::string::npos) << asked.text();
    EXPECT_NE(picture.access->summary().find("in the last session KWin's screen casts gave no picture within 3 s of "
                                             "streaming, so its picture went through the ScreenCast portal"),
              std::string::npos)
        << picture.access->summary();

    // A grant the portal does not know (its permission store lost): its
    // dialog comes up, and goes with the request's end.
    defaults_->set(kPlasmaGrantKey, std::string("0b8a4c3e-2f6d-4e1a-9c5b-7d2e8f1a3b4c"));
    Log::Capture log;
    CapturedFrames frames;
    auto stream =
        picture.capture->makeStream(displays_->mainDisplay(), settings, frames.handler(), frames.stopHandler());
    ASSERT_TRUE(stream->start().ok());
    EXPECT_TRUE(waitFor([&] { return portal_->dialogShown(); }, 20s)) << portal_->output();
    const auto stopped = frames.waitForStop(30s);
    ASSERT_TRUE(stopped) << ::testing::PrintToString(log.lines());
    EXPECT_NE(stopped->find("the portal did not answer its start in time"), std::string::npos) << *stopped;
    EXPECT_TRUE(waitFor([&] { return !portal_->dialogShown(); }, 5s)) << "the dialog stayed";
    EXPECT_FALSE(grant_->granted());
    EXPECT_EQ(picture.access->state(), ScreenCaptureState::needsConsent);
    stream->stop();

    // The next session asks nobody: KWin's casts, then the end with why.
    CapturedFrames next;
    auto again = picture.capture->makeStream(displays_->mainDisplay(), settings, next.handler(), next.stopHandler());
    ASSERT_TRUE(again->start().ok());
    const auto ended = next.waitForStop(20s);
    ASSERT_TRUE(ended);
    EXPECT_NE(ended->find("screen sharing through the ScreenCast portal is not allowed yet"), std::string::npos)
        << *ended;
    EXPECT_FALSE(portal_->dialogShown());
    again->stop();
}

}  // namespace
}  // namespace tolvane::platform
