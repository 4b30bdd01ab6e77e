#include "Platform/linux/portal/PortalScreenCapture.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "Platform/Platform.h"
#include "Platform/sim/SimUserDefaults.h"
#include "Platform/linux/testing/CapturedFrames.h"
#include "Platform/linux/testing/PipeWirePainter.h"
#include "Platform/linux/testing/PortalStandIn.h"
#include "common/Log.h"
#include "common/testing/TempDir.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform {
namespace {

using testing::CapturedFrames;
using testing::PipeWirePainter;
using testing::PortalStandIn;
using namespace std::chrono_literals;

constexpr PipeWirePainter::Colours kPortalQuadrants{0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
constexpr int kPortalWidth = 640;
constexpr int kPortalHeight = 480;
constexpr const char* kTokenKey = "screenCastRestoreToken";

// One stand-in portal and PipeWire daemon for the cases of this program;
// each case scripts the portal afresh and paints a node of its own, as a
// portal shares a node of its own with each session. (PipeWire keeps a
// node's buffers from one consumer to the next, and those a consumer held
// when it went never come back: a node shared by the cases ran out of
// buffers after a few of them, and the next stream got no picture.)
class PortalCaptureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { portal_ = PortalStandIn::start(why_).release(); }
    static void TearDownTestSuite() {
        delete portal_;
        portal_ = nullptr;
    }
    void SetUp() override {
        if (!portal_) GTEST_SKIP() << why_;
        std::string why;
        painter_ = PipeWirePainter::start(portal_->pipeWireSocket(), kPortalWidth, kPortalHeight, kPortalQuadrants, why);
        ASSERT_TRUE(painter_) << why;
        for (const char* method : {"CreateSession", "SelectSources", "Start"}) portal_->respond(method, 0);
        portal_->shareNode(painter_->nodeId(), kPortalWidth, kPortalHeight);
        portal_->clearRecords();
        defaults_ = std::make_shared<SimUserDefaults>();
        grant_ = std::make_shared<PortalGrant>(defaults_, kTokenKey);
        displays_ = std::make_shared<PortalDisplays>(drm_.path());
        PortalCaptureOptions options;
        options.busAddress = portal_->busAddress();
        options.answerLimit = 5s;
        capture_ = std::make_unique<PortalScreenCapture>(displays_, grant_, options);
    }

    static PortalStandIn* portal_;
    static std::string why_;
    std::unique_ptr<PipeWirePainter> painter_;
    common::testing::TempDir drm_;
    std::shared_ptr<SimUserDefaults> defaults_;
    std::shared_ptr<PortalGrant> grant_;
    std::shared_ptr<PortalDisplays> displays_;
    std::unique_ptr<PortalScreenCapture> capture_;
};

PortalStandIn* PortalCaptureTest::portal_ = nullptr;
std::string PortalCaptureTest::why_;

TEST_F(PortalCaptureTest, KnownColoursComeThroughThePortalAndTheGrantIsKeptAndReused) {
    const auto listed = capture_->shareableDisplays();
    ASSERT_TRUE(listed.ok()) << listed.status().text();
    const std::vector<std::uint32_t> shareable = *listed;
    ASSERT_EQ(shareable, std::vector<std::uint32_t>{displays_->mainDisplay()});
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("stream " + std::to_string(round));
        CapturedFrames frames;
        const auto settings = testing::testSettings(kPortalWidth, kPortalHeight);
        auto stream = capture_->makeStream(shareable[0], settings, frames.handler(), frames.stopHandler());
        ASSERT_TRUE(stream->start().ok());
        auto image = frames.waitForComplete(
            [&](const CapturedImage& i) { return testing::showsQuadrants(i, kPortalQuadrants, settings); });
        ASSERT_TRUE(image) << "no frame showed the painted quadrants; stopped: " << frames.stopped.value_or("no");
        EXPECT_EQ(image->width, kPortalWidth);
        EXPECT_EQ(image->height, kPortalHeight);
        stream->stop();
        EXPECT_FALSE(frames.stopped);
        // The grant persists until revoked and the newest token is kept.
        EXPECT_EQ(defaults_->string(kTokenKey), "granted-" + std::to_string(round));
    }
    const auto calls = portal_->calls();
    std::vector<PortalStandIn::Call> selects;
    for (const auto& c : calls)
        if (c.method == "SelectSources") selects.push_back(c);
    ASSERT_EQ(selects.size(), 2u);
    EXPECT_EQ(selects[0].interface, "ScreenCast");
    EXPECT_EQ(selects[0].persistMode, 2u);
    EXPECT_EQ(selects[0].types, 1u);  // a monitor
    EXPECT_EQ(selects[0].cursorMode, 1u);  // hidden: the settings show no pointer
    EXPECT_FALSE(selects[0].restoreToken);
    // The second session hands the first one's token back: no dialog.
    EXPECT_EQ(selects[1].restoreToken, "granted-1");
    EXPECT_EQ(selects[1].persistMode, 2u);
}

TEST_F(PortalCaptureTest, ARefusalOrCancellationEndsTheStartWithAReason) {
    struct Case {
        const char* name;
        const char* method;
        std::uint32_t response;
        const char* says;
    };
    const Case cases[] = {
        {"the person says no", "SelectSources", 1, "(refused): the portal's choice of monitor was refused"},
        {"the dialog is cancelled", "Start", 2, "(cancelled): the portal's start was cancelled"},
        {"no session", "CreateSession", 2, "(cancelled): the portal's session request was cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        defaults_->set(kTokenKey, std::string("granted-earlier"));
        portal_->respond(c.method, c.response);
        Log::Capture log;
        CapturedFrames frames;
        auto stream = capture_->makeStream(displays_->mainDisplay(), testing::testSettings(kPortalWidth, kPortalHeight),
                                           frames.handler(), frames.stopHandler());
        const common::Status status = stream->start();
        ASSERT_FALSE(status.ok());
        EXPECT_NE(status.message().find(c.says), std::string::npos) << status.message();
        EXPECT_EQ(log.count("WARN [video] the ScreenCast portal gave no picture ("), 1u) << ::testing::PrintToString(log.lines());
        // A refusal revokes the kept grant; a cancelled dialog leaves it.
        EXPECT_EQ(defaults_->string(kTokenKey).has_value(), c.response != 1);
        portal_->respond(c.method, 0);
    }
}

// A request the portal leaves unanswered ends the session's opening within
// its limit. An unanswered start, where a portal asks in its dialog (as
// Plasma's does for a grant it no longer takes), forgets the kept grant, so
// that no later session raises that dialog; a slow choice of monitor does
// not.
TEST_F(PortalCaptureTest, AKeptGrantWhoseStartIsNotAnsweredIsForgotten) {
    struct Case {
        const char* method;
        common::StatusCode code;
        bool kept;
    };
    const Case cases[] = {{"Start", common::StatusCode::timedOut, false},
                          {"SelectSources", common::StatusCode::failed, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        defaults_->set(kTokenKey, std::string("granted-earlier"));
        portal_->respond(c.method, PortalStandIn::kSilent);
        PortalSession::Options o;
        o.busAddress = portal_->busAddress();
        o.answerLimit = 300ms;
        const auto opened = grant_->open(o);
        portal_->respond(c.method, 0);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.status().code(), c.code) << opened.status().text();
        EXPECT_NE(opened.status().text().find("did not answer its"), std::string::npos) << opened.status().text();
        EXPECT_EQ(grant_->granted(), c.kept);
    }
}

TEST_F(PortalCaptureTest, ANodeThatDoesNotExistOrAClosedSessionEndsTheStream) {
    struct Case {
        const char* name;
        bool missingNode;
        const char* says;
    };
    const Case cases[] = {
        {"the node does not exist", true, "the portal's PipeWire node 987654: "},
        {"the portal closes the session", false, "the portal closed the screen cast"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        portal_->shareNode(c.missingNode ? 987654 : painter_->nodeId(), kPortalWidth, kPortalHeight);
        Log::Capture log;
        CapturedFrames frames;
        // A picture every half minute: the close is heard as it comes, not
        // at the next picture.
        auto settings = testing::testSettings(kPortalWidth, kPortalHeight);
        settings.minimumFrameInterval = 30;
        auto stream = capture_->makeStream(displays_->mainDisplay(), settings, frames.handler(), frames.stopHandler());
        ASSERT_TRUE(stream->start().ok());
        if (!c.missingNode) {
            ASSERT_TRUE(frames.waitForComplete([](const CapturedImage&) { return true; }));
            portal_->closeSessions();
        }
        // Well before the next picture would be asked for (a quarter of a
        // minute on).
        const auto stopped = frames.waitForStop(8s);
        ASSERT_TRUE(stopped) << "the stream did not end within 8 s";
        EXPECT_NE(stopped->find(c.says), std::string::npos) << *stopped;
        EXPECT_TRUE(log.contains("WARN [video] screen capture ended: " + *stopped)) << ::testing::PrintToString(log.lines());
        stream->stop();
    }
}

TEST_F(PortalCaptureTest, VirtualDisplaysAreRefusedSoTheMainMonitorStreams) {
    Log::Capture log;
    EXPECT_EQ(displays_->create({}, nullptr), nullptr);
    EXPECT_EQ(displays_->create({}, nullptr), nullptr);
    EXPECT_EQ(log.count("the ScreenCast portal makes no virtual displays"), 1u);
    // Without monitors in /sys/class/drm the one the portal shares stands in.
    ASSERT_EQ(displays_->onlineDisplays().size(), 1u);
    EXPECT_EQ(displays_->pixelSize(displays_->mainDisplay()), (std::pair{1920, 1080}));
}

TEST_F(PortalCaptureTest, AccessNeedsConsentUntilThePersonAllowsIt) {
    PortalCaptureOptions options;
    options.busAddress = portal_->busAddress();
    PortalScreenCaptureAccess access(grant_, options, "the ScreenCast portal: test");
    EXPECT_EQ(access.state(), ScreenCaptureState::needsConsent);
    EXPECT_FALSE(access.preflight());
    portal_->respond("SelectSources", 1);
    const auto refused = access.request();
    EXPECT_EQ(refused.code(), common::StatusCode::permissionDenied);
    EXPECT_NE(refused.message().find("refused"), std::string::npos) << refused.text();
    EXPECT_EQ(access.state(), ScreenCaptureState::needsConsent);
    portal_->respond("SelectSources", 0);
    const auto allowed = access.request();
    EXPECT_TRUE(allowed.ok()) << allowed.text();
    EXPECT_EQ(access.state(), ScreenCaptureState::granted);
    EXPECT_TRUE(access.preflight());
    EXPECT_EQ(defaults_->string(kTokenKey), portal_->tokensGiven().back());
}

// A Wayland socket that a client can connect to (and that hangs up at once):
// enough for the desktop probe to find a compositor that offers nothing of
// its own.
class SilentCompositor {
public:
    explicit SilentCompositor(std::string path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 8);
        thread_ = std::thread([this] {
            while (!stopping_) {
                const int client = ::accept(fd_, nullptr, nullptr);
                if (client >= 0) ::close(client);
            }
        });
    }
    ~SilentCompositor() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }

private:
    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

TEST_F(PortalCaptureTest, ThePlatformStreamsThroughThePortalOnAnotherCompositor) {
    using common::testing::ScopedEnv;
    common::testing::TempDir home;
    const std::string socket = (home / "wayland-test").string();
    SilentCompositor compositor(socket);
    ScopedEnv session("XDG_SESSION_TYPE", "wayland");
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", portal_->busAddress().c_str());
    ScopedEnv wayland("WAYLAND_DISPLAY", socket.c_str());
    ScopedEnv xwayland("DISPLAY", ":4094");
    ScopedEnv noSway("SWAYSOCK", nullptr);
    ScopedEnv forced("TOLVANE_DESKTOP", nullptr);
    ScopedEnv config("XDG_CONFIG_HOME", home.path().c_str());
    Log::Capture log;
    const Platform p = makeLinuxPlatform();
    EXPECT_TRUE(log.contains("info [display] desktop: the ScreenCast portal: Wayland session " + socket +
                             " with only the ScreenCast portal (XWayland's :4094 is not streamed)"))
        << ::testing::PrintToString(log.lines());
    EXPECT_EQ(p.screenCaptureAccess->state(), ScreenCaptureState::needsConsent);
    EXPECT_EQ(p.screenCaptureAccess->waylandDesktop(), "the ScreenCast portal");
    const auto listed = p.screenCapture->shareableDisplays();
    ASSERT_TRUE(listed.ok()) << listed.status().text();
    const std::vector<std::uint32_t> shareable = *listed;
    ASSERT_EQ(shareable.size(), 1u);
    CapturedFrames frames;
    const auto settings = testing::testSettings(320, 240);
    auto stream = p.screenCapture->makeStream(shareable[0], settings, frames.handler(), frames.stopHandler());
    ASSERT_TRUE(stream->start().ok());
    EXPECT_TRUE(frames.waitForComplete(
        [&](const CapturedImage& i) { return i.width == 320 && testing::showsQuadrants(i, kPortalQuadrants, settings); }));
    stream->stop();
    // The person allowed it in the portal's dialog: the grant is kept.
    EXPECT_EQ(p.screenCaptureAccess->state(), ScreenCaptureState::granted);
    EXPECT_FALSE(p.virtualDisplays->create({}, nullptr));
    // Input: the RemoteDesktop portal, unless /dev/uinput can be written before it is allowed.
    if (::access("/dev/uinput", W_OK) == 0) {
        EXPECT_EQ(p.accessibilityTrust->route(), InputRoute::uinput);
        return;
    }
    EXPECT_TRUE(log.contains(
        "info [input] keyboard and mouse through the RemoteDesktop portal, once the person allows it in the setup window"));
    EXPECT_EQ(p.accessibilityTrust->route(), InputRoute::portal);
    EXPECT_FALSE(p.accessibilityTrust->isTrusted());
    const auto allowed = p.accessibilityTrust->request();
    ASSERT_TRUE(allowed.ok()) << allowed.text();
    EXPECT_TRUE(p.accessibilityTrust->isTrusted());
    portal_->clearRecords();
    SyntheticEvent key;
    key.type = EventType::keyDown;
    key.key = Keymap::find(0x41)->key;
    EXPECT_TRUE(p.inputEvents->post(key).ok());
    EXPECT_EQ(portal_->notifications(), std::vector<std::string>{"NotifyKeyboardKeycode 30 1"});
}

}  // namespace
}  // namespace tolvane::platform

