// KDE Plasma as the composition builds it, against a headless KWin and a
// stand-in ScreenCast portal (each on a private session of its own): KWin's
// input, clipboard and outputs whichever way the picture comes, and KWin's
// own casts falling back to the portal when they give no picture (which
// KWin's headless outputs never send).

#include "Platform/linux/compose/KDEDesktop.h"

#include <gtest/gtest.h>

#include <chrono>

#include "Platform/Platform.h"
#include "Platform/linux/compose/DesktopFallbacks.h"
#include "Platform/linux/compose/WaylandDesktop.h"
#include "Platform/linux/shared/DataControlPasteboard.h"
#include "Platform/linux/shared/LinuxScreenCaptureAccess.h"
#include "Platform/linux/testing/CapturedFrames.h"
#include "Platform/linux/testing/KWinTesting.h"
#include "Platform/linux/testing/PipeWirePainter.h"
#include "Platform/linux/testing/PortalStandIn.h"
#include "Platform/linux/testing/SentEvents.h"
#include "Platform/linux/testing/WaylandInputRecorder.h"
#include "Platform/sim/SimUserDefaults.h"
#include "common/Log.h"
#include "common/testing/KWinSession.h"
#include "common/testing/TempDir.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform {
namespace {

using common::testing::KWinSession;
using common::testing::ScopedEnv;
using common::testing::waitFor;
using testing::CapturedFrames;
using testing::PipeWirePainter;
using testing::PortalStandIn;
using testing::WaylandInputRecorder;
using namespace std::chrono_literals;

constexpr PipeWirePainter::Colours kPortalQuadrants{0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
constexpr int kPortalWidth = 640;
constexpr int kPortalHeight = 480;
constexpr const char* kCastTokenKey = "screenCastRestoreToken";

// The stand-in portal and its painted node, for every case of this program.
class KDEDesktopTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { portal_ = PortalStandIn::start(why_).release(); }
    static void TearDownTestSuite() {
        delete portal_;
        portal_ = nullptr;
    }
    // A painter for each case: one shared by the cases runs out of buffers
    // (see the portal capture tests).
    void SetUp() override {
        if (!portal_) GTEST_SKIP() << why_;
        std::string why;
        painter_ = PipeWirePainter::start(portal_->pipeWireSocket(), kPortalWidth, kPortalHeight, kPortalQuadrants, why);
        ASSERT_TRUE(painter_) << why;
        for (const char* method : {"CreateSession", "SelectSources", "Start"}) portal_->respond(method, 0);
        portal_->shareNode(painter_->nodeId(), kPortalWidth, kPortalHeight);
        portal_->clearRecords();
        defaults_ = std::make_shared<SimUserDefaults>();
    }

    // KWin allowing this test program `interfaces`, its displays listing
    // its output.
    void startKWin(std::vector<std::string> interfaces) {
        std::string why;
        kwin_ = KWinSession::start(testing::kwinAllowing(std::move(interfaces)), &why);
        if (!kwin_) GTEST_SKIP() << why;
        displays_ = testing::openKWinDisplays(*kwin_, why);
        ASSERT_TRUE(displays_) << why;
    }

    // The portal's picture as makePortalPicture makes it, on the stand-in's
    // bus.
    PortalPicture portalPicture() {
        PortalPicture picture;
        PortalCaptureOptions options;
        options.busAddress = portal_->busAddress();
        options.answerLimit = 5s;
        picture.grant = std::make_shared<PortalGrant>(defaults_, kCastTokenKey);
        picture.capture = std::make_shared<PortalScreenCapture>(displays_, picture.grant, options);
        picture.access = std::make_shared<PortalScreenCaptureAccess>(picture.grant, options, "the portal's access");
        return picture;
    }

    std::size_t portalCalls(const std::string& interface) const {
        std::size_t n = 0;
        for (const auto& c : portal_->calls()) n += c.interface == interface;
        return n;
    }

    static PortalStandIn* portal_;
    std::unique_ptr<PipeWirePainter> painter_;
    static std::string why_;
    std::shared_ptr<SimUserDefaults> defaults_;
    std::unique_ptr<KWinSession> kwin_;
    std::shared_ptr<KWinDisplays> displays_;
};

PortalStandIn* KDEDesktopTest::portal_ = nullptr;
std::string KDEDesktopTest::why_;

// A cast of KWin's headless output reaches "streaming" and sends nothing:
// within the bound the stream goes on through the portal, said once, for
// the rest of that session; the next session tries KWin again, and falls
// back again. Where the portal is not allowed yet or does not serve, the
// stream ends with why and no dialog is asked for.
TEST_F(KDEDesktopTest, ACastWithoutAPictureFallsBackToThePortalWithinTheBound) {
    startKWin({"zkde_screencast_unstable_v1", "org_kde_kwin_fake_input"});
    if (IsSkipped() || HasFatalFailure()) return;
    auto kwin = std::make_shared<KWinScreenCapture>(displays_, kwin_->pipeWireSocket());
    ASSERT_TRUE(kwin->reachable());
    struct Case {
        const char* name;
        bool portal;
        bool allowed;
        const char* ends;  // what the stop handler says; none: the portal's picture comes
    };
    const Case cases[] = {
        {"the portal allowed earlier", true, true, nullptr},
        {"the portal not allowed yet", true, false,
         "KWin's screen casts gave no picture within 3 s of streaming, and screen sharing through the ScreenCast "
         "portal is not allowed yet"},
        {"no portal", false, false,
         "KWin's screen casts gave no picture within 3 s of streaming, and the ScreenCast portal does not serve"},
    };
    const auto settings = testing::testSettings(kPortalWidth, kPortalHeight);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.allowed) defaults_->set(kCastTokenKey, std::string("granted-earlier"));
        std::optional<PortalPicture> portal;
        if (c.portal) portal = portalPicture();
        auto kwinAccess = std::make_shared<LinuxScreenCaptureAccess>([] { return true; }, "KWin's access");
        auto picture = makeKDEPicture(displays_, kwin, kwinAccess, portal);
        ASSERT_TRUE(picture.capture && picture.access);
        EXPECT_EQ(picture.access->state(), ScreenCaptureState::granted);

        Log::Capture log;
        CapturedFrames frames;
        const auto started = std::chrono::steady_clock::now();
        auto stream = picture.capture->makeStream(displays_->mainDisplay(), settings, frames.handler(),
                                                  frames.stopHandler());
        ASSERT_TRUE(stream->start().ok());
        EXPECT_TRUE(waitFor([&] { return log.count("through KWin's PipeWire node") == 1; }))
            << ::testing::PrintToString(log.lines());
        if (c.ends) {
            const auto stopped = frames.waitForStop(20s);
            ASSERT_TRUE(stopped);
            EXPECT_NE(stopped->find(c.ends), std::string::npos) << *stopped;
            EXPECT_EQ(log.count(std::string("WARN [video] screen capture ended: ") + c.ends), 1u)
                << ::testing::PrintToString(log.lines());
            // Nobody was asked: no portal session was even begun.
            EXPECT_EQ(portalCalls("ScreenCast"), 0u);
            stream->stop();
            // Without a portal nothing changed for the next session; a
            // portal not allowed yet asks for consent in the setup window.
            EXPECT_EQ(picture.access->state(),
                      c.portal ? ScreenCaptureState::needsConsent : ScreenCaptureState::granted);
            continue;
        }
        auto image = frames.waitForComplete(
            [&](const CapturedImage& i) { return testing::showsQuadrants(i, kPortalQuadrants, settings); }, 20s);
        ASSERT_TRUE(image) << "no portal picture; " << frames.describeFrom(0, started);
        const auto waited = std::chrono::steady_clock::now() - started;
        // The bound, the switch and the portal's first picture; a loaded
        // machine's negotiation of KWin's stream comes on top.
        EXPECT_LT(waited, kNoPictureBound + 7s);
        EXPECT_GE(waited, kNoPictureBound);
        EXPECT_FALSE(frames.stopped);
        EXPECT_EQ(log.count("WARN [video] KWin's screen casts gave no picture within 3 s of streaming; the picture "
                            "goes through the ScreenCast portal for the rest of this session"),
                  1u)
            << ::testing::PrintToString(log.lines());
        EXPECT_NE(picture.access->summary().find("in the last session KWin's screen casts gave no picture within 3 s "
                                                 "of streaming, so its picture went through the ScreenCast portal"),
                  std::string::npos)
            << picture.access->summary();
        stream->stop();

        // The next session tries KWin's casts first again, then the portal.
        CapturedFrames again;
        auto next = picture.capture->makeStream(displays_->mainDisplay(), settings, again.handler(),
                                                again.stopHandler());
        ASSERT_TRUE(next->start().ok());
        ASSERT_TRUE(again.waitForComplete(
            [&](const CapturedImage& i) { return testing::showsQuadrants(i, kPortalQuadrants, settings); }, 20s));
        next->stop();
        EXPECT_EQ(log.count("through KWin's PipeWire node"), 2u);
        EXPECT_EQ(log.count("WARN [video] KWin's screen casts gave no picture"), 2u);
    }
}

// KWin refusing this copy its casts but allowing its fake input (a desktop
// file listing that alone): the picture is the portal's, and keyboard,
// mouse, clipboard and displays are KWin's, with no input portal asked.
// (The clipboard's copies both ways through KWin's data-control are the KWin
// family's test: with a desktop file allowing this test program, KWin reads
// the program whole, a large sanitizer build, at each new connection before
// it lists its globals, longer than the clipboard's connection waits here.)
TEST_F(KDEDesktopTest, APortalPictureSessionTypesAndMovesThePointerThroughKWin) {
    startKWin({"org_kde_kwin_fake_input"});
    if (IsSkipped() || HasFatalFailure()) return;
    defaults_->set(kCastTokenKey, std::string("granted-earlier"));
    ScopedEnv type("XDG_SESSION_TYPE", "wayland");
    ScopedEnv wayland("WAYLAND_DISPLAY", kwin_->waylandDisplay().c_str());
    ScopedEnv runtime("XDG_RUNTIME_DIR", kwin_->runtime().c_str());
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", portal_->busAddress().c_str());
    ScopedEnv noX("DISPLAY", nullptr);
    ScopedEnv noSway("SWAYSOCK", nullptr);
    ScopedEnv forced("TOLVANE_DESKTOP", nullptr);
    Log::Capture log;
    const auto choice = chooseDesktop(probeDesktop());
    ASSERT_EQ(choice.backend, DesktopBackend::kwin) << choice.reason;
    EXPECT_TRUE(choice.screenCastPortal);
    EXPECT_NE(choice.reason.find("the picture through the ScreenCast portal, KWin's outputs, input and clipboard"),
              std::string::npos)
        << choice.reason;
    Platform p;
    addDesktop(p, choice, std::nullopt, makeKDEDesktop(desktopContext(choice, defaults_)));
    ASSERT_TRUE(p.inputEvents && p.pasteboard && p.screenCapture && p.displayConfiguration);
    // The clipboard is KWin's data-control, shared with Wayland programs.
    EXPECT_TRUE(std::dynamic_pointer_cast<DataControlPasteboard>(p.pasteboard));

    // The displays are KWin's outputs.
    EXPECT_TRUE(std::dynamic_pointer_cast<KWinDisplays>(p.displayConfiguration));
    EXPECT_EQ(p.displayConfiguration->onlineDisplays(), displays_->onlineDisplays());

    // The picture is the portal's.
    const auto settings = testing::testSettings(kPortalWidth, kPortalHeight);
    CapturedFrames frames;
    auto stream = p.screenCapture->makeStream(p.displayConfiguration->mainDisplay(), settings, frames.handler(),
                                              frames.stopHandler());
    ASSERT_TRUE(stream->start().ok());
    EXPECT_TRUE(frames.waitForComplete(
        [&](const CapturedImage& i) { return testing::showsQuadrants(i, kPortalQuadrants, settings); }, 20s))
        << frames.stopped.value_or("not stopped");
    stream->stop();
    EXPECT_EQ(log.count("streaming Wayland display " + kwin_->waylandDisplay() + " through the ScreenCast portal"), 1u);

    // Keyboard and mouse through KWin's fake input.
    EXPECT_EQ(p.accessibilityTrust->route(), InputRoute::compositor);
    std::string why;
    auto recorder = WaylandInputRecorder::open(kwin_->waylandDisplay(), why);
    ASSERT_TRUE(recorder) << why;
    int step = 0;
    ASSERT_TRUE(waitFor([&] {
        const double at = 5 + step++ % 2;
        p.inputEvents->post(testing::sentPointer(EventType::leftMouseDown, {at, at})).ignore();
        p.inputEvents->post(testing::sentPointer(EventType::leftMouseUp, {at, at})).ignore();
        recorder->pump();
        return recorder->keyboardFocus() && recorder->pointerFocus();
    }));
    ASSERT_TRUE(recorder->settlePointer([&](int at) {
        p.inputEvents->post(testing::sentPointer(EventType::mouseMoved, {double(at), double(at)})).ignore();
    }, 20s)) << ::testing::PrintToString(recorder->lines());
    recorder->clear();
    ASSERT_TRUE(p.inputEvents->post(testing::sentKey(0x41, true)).ok());
    ASSERT_TRUE(p.inputEvents->post(testing::sentKey(0x41, false)).ok());
    ASSERT_TRUE(p.inputEvents->post(testing::sentPointer(EventType::mouseMoved, {300, 200})).ok());
    EXPECT_EQ(recorder->await(3), (std::vector<std::string>{"key a 'a'", "up a", "motion 300,200"}));
    EXPECT_EQ(portalCalls("RemoteDesktop"), 0u);
}

}  // namespace
}  // namespace tolvane::platform
