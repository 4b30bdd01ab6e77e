#include "Platform/linux/kwin/KWinScreenCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "Platform/DisplayRegistry.h"
#include "Platform/Platform.h"
#include "Platform/linux/kwin/KWinDisplays.h"
#include "Platform/linux/shared/PipeWireVideo.h"
#include "Platform/linux/testing/CapturedFrames.h"
#include "Platform/linux/testing/CompositorSuite.h"
#include "Platform/linux/testing/KWinTesting.h"
#include "common/Log.h"
#include "common/testing/KWinSession.h"
#include "common/testing/TempDir.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform {
namespace {

using common::testing::KWinSession;
using common::testing::waitFor;
using testing::CapturedFrames;
using namespace std::chrono_literals;

// KWin allowing this test program what the host's desktop file lists.
KWinSession::Options kwinAllowedSession(int width, int height) {
    return testing::kwinAllowing({"zkde_screencast_unstable_v1", "org_kde_kwin_fake_input"}, width, height);
}

// One headless KWin for the cases of this program; each case leaves it with
// its one output and no window.
class KWinTest : public testing::CompositorSuite<KWinTest, KWinSession, KWinDisplays> {
public:
    static std::unique_ptr<KWinSession> startSession(std::string& why) {
        return KWinSession::start(kwinAllowedSession(1920, 1080), &why);
    }
    static std::shared_ptr<KWinDisplays> openDisplays(KWinSession& session, std::string& why) {
        return testing::openKWinDisplays(session, why);
    }

protected:
    void SetUp() override {
        CompositorSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(waitFor([&] { return displays_->refresh() && displays_->onlineDisplays().size() == 1; }));
        capture_ = std::make_unique<KWinScreenCapture>(displays_, session_->pipeWireSocket());
    }

    std::unique_ptr<KWinScreenCapture> capture_;
};

TEST_F(KWinTest, ListsTheOutputWithAStableIdentifier) {
    const auto ids = displays_->onlineDisplays();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(displays_->mainDisplay(), ids[0]);
    EXPECT_TRUE(displays_->output(ids[0])->primary);
    EXPECT_EQ(displays_->bounds(ids[0]), (Rect{0, 0, 1920, 1080}));
    const auto mode = displays_->currentMode(ids[0]);
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->pixelWidth, 1920);
    EXPECT_EQ(mode->pixelHeight, 1080);
    EXPECT_GT(mode->refreshRate, 0);
    EXPECT_EQ(displays_->output(ids[0])->connector, "Virtual-0");
    // A second connection, as after a restart of the host, names it alike.
    auto again = KWinDisplays::open(session_->waylandDisplay()).valueOr(nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->onlineDisplays(), ids);
    auto listed = capture_->shareableDisplays();
    ASSERT_TRUE(listed.ok()) << listed.status().text();
    EXPECT_EQ(*listed, ids);
    EXPECT_TRUE(capture_->reachable());
}

// Disabled: KWin 5.27 records an output's cast only when the output's backend
// reports it painted (Output::outputChange), which its DRM and nested-Wayland
// outputs do and its virtual (headless) ones never do: the stream negotiates
// (BGRA, memfd buffers, streaming) and no buffer ever comes. Nested in
// another compositor without a GPU, KWin crashes at such a cast instead
// (common/testing/KWinSession.h), so no KWin here gives an output's picture;
// the host falls back to the portal for a session where none comes.
TEST_F(KWinTest, DISABLED_KnownColoursComeOutAtTheirPlacesAndIdleUntilAChange) {
    testing::expectColoursIdleAndChange(*capture_, displays_->mainDisplay(), session_->waylandDisplay(), 1920, 1080);
}

TEST_F(KWinTest, AVirtualDisplayIsCapturedAtTheClientsModeAndGoesWithItsHandle) {
    std::atomic<int> added{0}, removed{0};
    const auto token = displays_->addReconfigurationCallback([&](std::uint32_t, std::uint32_t flags) {
        if (flags & DisplayRegistry::addFlag) ++added;
        if (flags & DisplayRegistry::removeFlag) ++removed;
    });
    // Made through another connection: this one hears of it from KWin.
    auto other = KWinDisplays::open(session_->waylandDisplay()).valueOr(nullptr);
    ASSERT_TRUE(other);
    auto handle = other->create({}, nullptr);
    Log::Capture log;
    const auto made = handle->apply({false, {{2304, 1536, 60}}});
    if (!made.ok()) {
        // KWin 5.27 makes virtual outputs only on its DRM backend: the
        // refusal is one log line and an error, no output appears, and the
        // session streams the main output instead.
        EXPECT_EQ(made.code(), common::StatusCode::unavailable) << made.text();
        EXPECT_EQ(log.count("KWin made no virtual output: KWin refused the screen cast: "), 1u) << made.text();
        std::this_thread::sleep_for(500ms);
        displays_->refresh();
        EXPECT_EQ(displays_->onlineDisplays().size(), 1u);
        EXPECT_EQ(added, 0);
        displays_->removeReconfigurationCallback(token);
        return;
    }
    const auto id = handle->displayID();
    ASSERT_TRUE(waitFor([&] { return added > 0 && displays_->output(id).has_value(); }));
    EXPECT_EQ(displays_->pixelSize(id), (std::pair{2304, 1536}));
    handle.reset();
    EXPECT_TRUE(waitFor([&] { return removed > 0 && !displays_->output(id); }));
    displays_->removeReconfigurationCallback(token);
}

// KWin's headless backend refuses virtual outputs ("Could not find
// output"), which leaves it fragile: that KWin is asked no more. KWin
// restarting (killed and started again on its socket, as Plasma's wrapper
// restarts it) ends a stream under way with why; the next stream and the
// next virtual output are asked of the new KWin.
TEST(KWinRestartTest, AKWinThatRefusedAVirtualOutputIsAskedAgainOnlyOnceItRestarted) {
    std::string why;
    auto session = KWinSession::start(kwinAllowedSession(1280, 720), &why);
    if (!session) GTEST_SKIP() << why;
    auto displays = testing::openKWinDisplays(*session, why);
    ASSERT_TRUE(displays) << why;
    KWinScreenCapture capture(displays, session->pipeWireSocket());
    // What KWin writes each time a virtual output is asked of it.
    const std::string asked = "ScreencastStreamV1Interface, Unknown): invalid nullptr parameter";
    const auto askedOfKWin = [&] {
        const auto output = session->output();
        std::size_t n = 0;
        for (auto at = output.find(asked); at != std::string::npos; at = output.find(asked, at + 1)) ++n;
        return n;
    };
    Log::Capture log;
    const auto first = displays->create({}, nullptr)->apply({false, {{1024, 768, 60}}});
    ASSERT_FALSE(first.ok()) << "this KWin makes virtual outputs";
    EXPECT_NE(first.text().find("KWin refused the screen cast: Could not find output"), std::string::npos)
        << first.text();
    EXPECT_TRUE(waitFor([&] { return askedOfKWin() == 1; })) << session->output();
    const auto second = displays->create({}, nullptr)->apply({false, {{1024, 768, 60}}});
    EXPECT_EQ(second.code(), common::StatusCode::unavailable);
    EXPECT_NE(second.text().find("KWin refused a virtual output before (KWin refused the screen cast: Could not find "
                                 "output); it is not asked again until it restarts"),
              std::string::npos)
        << second.text();
    EXPECT_EQ(log.count("WARN [display] KWin made no virtual output: "), 2u);

    CapturedFrames frames;
    auto stream = capture.makeStream(displays->mainDisplay(), testing::testSettings(0, 0), frames.handler(),
                                     frames.stopHandler());
    ASSERT_TRUE(stream->start().ok());
    ASSERT_TRUE(waitFor([&] { return frames.statusCount() >= 1; })) << frames.stopped.value_or("not stopped");
    ASSERT_TRUE(session->restartKWin(why)) << why;
    const auto stopped = frames.waitForStop(15s);
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(stopped->empty());
    stream->stop();
    EXPECT_EQ(askedOfKWin(), 1u);

    // The new KWin: its outputs, its casts, and a virtual output asked of it.
    ASSERT_TRUE(waitFor([&] { return capture.reachable(); }, 20s));
    EXPECT_EQ(log.count("info [display] connected to KWin again (it restarted)"), 1u)
        << ::testing::PrintToString(log.lines());
    CapturedFrames again;
    auto next = capture.makeStream(displays->mainDisplay(), testing::testSettings(0, 0), again.handler(),
                                   again.stopHandler());
    ASSERT_TRUE(next->start().ok());
    EXPECT_TRUE(waitFor([&] { return again.statusCount() >= 1; })) << again.stopped.value_or("not stopped");
    EXPECT_EQ(log.count("through KWin's PipeWire node"), 2u);
    next->stop();
    const auto third = displays->create({}, nullptr)->apply({false, {{1024, 768, 60}}});
    EXPECT_NE(third.text().find("KWin refused the screen cast: Could not find output"), std::string::npos)
        << third.text();
    EXPECT_TRUE(waitFor([&] { return askedOfKWin() == 2; })) << session->output();
}

TEST(KWinArrangementTest, ArrangementsAreAppliedOrRefusedAndTheOutputAtTheOriginIsPrimary) {
    auto options = kwinAllowedSession(1280, 720);
    options.outputs = 2;
    std::string why;
    auto session = KWinSession::start(options, &why);
    if (!session) GTEST_SKIP() << why;
    std::shared_ptr<KWinDisplays> displays;
    ASSERT_TRUE(waitFor([&] {
        auto opened = KWinDisplays::open(session->waylandDisplay());
        if (!opened.ok()) why = opened.status().text();
        displays = std::move(opened).valueOr(nullptr);
        return displays && displays->onlineDisplays().size() == 2;
    }, 20s)) << why;
    const auto main = displays->mainDisplay();
    const auto ids = displays->onlineDisplays();
    const auto second = ids[0] == main ? ids[1] : ids[0];
    struct Case {
        const char* name;
        DisplayConfiguration::Change change;
        common::StatusCode code;
        std::uint32_t primary;
    };
    const Case cases[] = {
        {"below the main display", {{{second, Point{0, 720}}}, {}}, common::StatusCode::ok, main},
        {"the second at the origin becomes primary", {{{second, Point{0, 0}}, {main, Point{1280, 0}}}, {}},
         common::StatusCode::ok, second},
        {"back as before", {{{main, Point{0, 0}}, {second, Point{1280, 0}}}, {}}, common::StatusCode::ok, main},
        {"a mode the output does not offer", {{}, {{main, DisplayMode{777, 333, 777, 333, 60}}}},
         common::StatusCode::invalidArgument, main},
        {"an unknown display", {{{12345, Point{0, 0}}}, {}}, common::StatusCode::invalidArgument, main},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = displays->outputs();
        const auto status = displays->configure(c.change);
        EXPECT_EQ(status.code(), c.code) << status.text();
        if (status.ok()) {
            EXPECT_TRUE(waitFor([&] {
                displays->refresh();
                for (const auto& [id, origin] : c.change.origins) {
                    if (displays->bounds(id).x != origin.x || displays->bounds(id).y != origin.y) return false;
                }
                return displays->mainDisplay() == c.primary;
            })) << displays->mainDisplay();
        } else {
            EXPECT_EQ(displays->outputs(), before);
        }
    }
}

// KWin's headless backend sends no picture (above): the stream has had time
// to link and run (well under a second here) once it reported a second
// without one (an idle frame after an interval, another after its quiet
// interval).
TEST(KWinExitTest, KWinOrPipeWireExitingEndsTheStream) {
    struct Case {
        const char* name;
        bool killKWin;
    };
    const Case cases[] = {{"KWin exits", true}, {"PipeWire exits", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        auto options = kwinAllowedSession(1280, 720);
        options.permissionChecks = false;  // KWIN_WAYLAND_NO_PERMISSION_CHECKS=1
        options.allowed.clear();
        auto session = KWinSession::start(options, &why);
        if (!session) GTEST_SKIP() << why;
        auto displays = testing::openKWinDisplays(*session, why);
        ASSERT_TRUE(displays) << why;
        KWinScreenCapture capture(displays, session->pipeWireSocket());
        CapturedFrames frames;
        auto stream = capture.makeStream(displays->mainDisplay(), testing::testSettings(0, 0), frames.handler(),
                                         frames.stopHandler());
        ASSERT_TRUE(stream->start().ok());
        ASSERT_TRUE(waitFor([&] { return frames.statusCount() >= 2; })) << frames.stopped.value_or("not stopped");
        ASSERT_FALSE(frames.stopped);
        if (c.killKWin) {
            session->killKWin();
        } else {
            session->killPipeWire();
        }
        const auto stopped = frames.waitForStop(15s);
        ASSERT_TRUE(stopped);
        EXPECT_FALSE(stopped->empty());
        stream->stop();
    }
}

}  // namespace
}  // namespace tolvane::platform
