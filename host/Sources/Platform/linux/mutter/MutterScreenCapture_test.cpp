/*
 * Runs monitor listing, capture, virtual displays, arrangements and the choice of platform against
 * a real headless Mutter with PipeWire. The fixture's cases share one session, so a case that adds
 * a display or moves the monitor has to undo it, and SetUp waits for the single monitor before it
 * makes the capture object. Pictures and the reason for a stream's end reach a case through
 * CapturedFrames, whose handlers are passed to makeStream. The case that kills Mutter or PipeWire
 * starts sessions of its own, so the shared one survives it.
 */
#include "Platform/linux/mutter/MutterScreenCapture.h"

#include <gtest/gtest.h>

#include <atomic>

#include "Platform/DisplayRegistry.h"
#include "Platform/Platform.h"
#include "common/Log.h"
#include "common/testing/TempDir.h"
#include "Platform/linux/mutter/MutterDisplays.h"
#include "Platform/linux/shared/PipeWireVideo.h"
#include "Platform/linux/testing/AskWhile.h"
#include "Platform/linux/testing/CapturedFrames.h"
#include "Platform/linux/testing/CompositorSuite.h"
#include "Platform/linux/testing/MutterTesting.h"
#include "common/testing/MutterSession.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform {
namespace {

using common::testing::MutterSession;
using common::testing::waitFor;
using testing::CapturedFrames;
using namespace std::chrono_literals;


// One headless GNOME session for the cases of this program; each case
// leaves it with its one monitor and no window.
class MutterTest : public testing::CompositorSuite<MutterTest, MutterSession, MutterDisplays> {
public:
    static std::unique_ptr<MutterSession> startSession(std::string& why) {
        return MutterSession::start({1920, 1080}, &why);
    }
    static std::shared_ptr<MutterDisplays> openDisplays(MutterSession& session, std::string& why) {
        return testing::openMutterDisplays(session, why);
    }

protected:
    void SetUp() override {
        CompositorSuite::SetUp();
        // The base SetUp may have skipped or failed without a session, and a return from it does
        // not stop this function; displays_ must not be used then.
        if (IsSkipped() || HasFatalFailure()) return;
        // A virtual display dropped by the previous case may take a moment to leave Mutter's list,
        // so the count is polled until one monitor is left.
        ASSERT_TRUE(waitFor([&] { return displays_->refresh() && displays_->onlineDisplays().size() == 1; }));
        capture_ = std::make_unique<MutterScreenCapture>(displays_);
    }

    std::unique_ptr<MutterScreenCapture> capture_;
};

TEST_F(MutterTest, ListsTheMonitorWithAStableIdentifier) {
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
    EXPECT_EQ(displays_->connector(ids[0]), "Meta-0");
    // A second, independent connection has to arrive at the same identifiers, which shows that
    // they do not depend on the connection or on the order of its calls.
    auto again = MutterDisplays::open(session_->busAddress(), session_->pipeWireSocket()).valueOr(nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->onlineDisplays(), ids);
    std::vector<std::uint32_t> shareable;
    {
        auto listed = capture_->shareableDisplays();
        ASSERT_TRUE(listed.ok()) << listed.status().text();
        shareable = *listed;
    }
    EXPECT_EQ(shareable, ids);
}

TEST_F(MutterTest, KnownColoursComeOutAtTheirPlacesAndIdleUntilAChange) {
    testing::expectColoursIdleAndChange(*capture_, displays_->mainDisplay(), session_->waylandDisplay(), 1920, 1080);
}

TEST_F(MutterTest, AVirtualDisplayIsCapturedAtTheClientsModeAndGoesWithItsHandle) {
    std::atomic<int> added{0}, removed{0};
    // The flags are tested as bits, so one call can count as an addition and as a removal.
    const auto token = displays_->addReconfigurationCallback([&](std::uint32_t, std::uint32_t flags) {
        if (flags & DisplayRegistry::addFlag) ++added;
        if (flags & DisplayRegistry::removeFlag) ++removed;
    });
    // Made through another connection: this one hears of it from Mutter.
    auto other = MutterDisplays::open(session_->busAddress(), session_->pipeWireSocket()).valueOr(nullptr);
    ASSERT_TRUE(other);
    auto handle = other->create({}, nullptr);
    ASSERT_TRUE(handle->apply({false, {{2304, 1536, 60}}}).ok());
    const auto id = handle->displayID();
    // Both conditions are needed: the callback must have reported an addition, and this connection
    // must already be able to look the new display up by the identifier the other connection gave
    // it.
    ASSERT_TRUE(waitFor([&] { return added > 0 && displays_->output(id).has_value(); }));
    EXPECT_EQ(displays_->pixelSize(id), (std::pair{2304, 1536}));

    CapturedFrames frames;
    // No size is asked for (0 by 0), and the picture is expected at the display's own 2304 by
    // 1536.
    auto stream = capture_->makeStream(id, testing::testSettings(0, 0), frames.handler(), frames.stopHandler());
    ASSERT_TRUE(stream->start().ok());
    // The first picture of a new display this large is slow on two busy
    // cores: Mutter draws it in software (its first buffer came 6-9 s after
    // the cast started there) and it is converted whole (2 s more here).
    const auto image = frames.waitForComplete([](const CapturedImage&) { return true; }, 30s);
    ASSERT_TRUE(image) << frames.stopped.value_or("");
    EXPECT_EQ(image->width, 2304);
    EXPECT_EQ(image->height, 1536);

    // Dropping the handle takes the display away while its stream still runs. The stream has to
    // end through its stop handler, so the stop is waited for before stop() is called; the other
    // way round, the case could not tell whose doing the end was.
    handle.reset();
    EXPECT_TRUE(waitFor([&] { return removed > 0 && !displays_->output(id); }));
    const auto stopped = frames.waitForStop();
    EXPECT_TRUE(stopped);
    stream->stop();
    displays_->removeReconfigurationCallback(token);
}

// The cast that keeps a virtual display in being takes none of its
// pictures (Mutter draws none for it); the capture of the display has them.
TEST_F(MutterTest, AVirtualDisplaysPictureFollowsWhatIsDrawnOnIt) {
    const auto main = displays_->mainDisplay();
    auto handle = displays_->create({}, nullptr);
    ASSERT_TRUE(handle->apply({false, {{1280, 720, 60}}}).ok());
    const auto id = handle->displayID();
    // Placed first, it gets the next window.
    ASSERT_TRUE(displays_->configure({{{id, Point{0, 0}}, {main, Point{1280, 0}}}, {}}).ok());
    // The helper's window must land on the virtual display, which is why that display was put at
    // the origin first. The main monitor starts at x 1280, exactly where the 1280 wide display
    // ends, so the two touch without overlapping.
    testing::expectColoursIdleAndChange(*capture_, id, session_->waylandDisplay(), 1280, 720);
    handle.reset();
    ASSERT_TRUE(waitFor([&] { return displays_->refresh() && displays_->onlineDisplays().size() == 1; }));
    // With the virtual display gone, the main monitor may still stand at x 1280. It is moved back
    // because other cases share this session and expect it at the origin with its full 1920 by
    // 1080.
    if (displays_->bounds(main) != (Rect{0, 0, 1920, 1080})) {
        EXPECT_TRUE(displays_->configure({{{main, Point{0, 0}}}, {}}).ok());
    }
}

TEST_F(MutterTest, ArrangementsAreAppliedOrRefused) {
    auto handle = displays_->create({}, nullptr);
    ASSERT_TRUE(handle->apply({false, {{1280, 720, 60}}}).ok());
    const auto main = displays_->mainDisplay();
    const auto added = handle->displayID();
    // The cases below move one display relative to the other, which means nothing if both
    // identifiers are the same.
    ASSERT_NE(added, main);
    struct Case {
        const char* name;
        DisplayConfiguration::Change change;
        common::StatusCode code;
    };
    // The order matters, as each case starts from the arrangement the one before left. With the
    // main monitor at 1920 by 1080, y 1080 puts the added display directly under it and x 1920
    // directly beside it, while 5000, 5000 touches nothing and leaves a gap that has to be
    // refused.
    const Case cases[] = {
        {"below the main display", {{{added, Point{0, 1080}}}, {}}, common::StatusCode::ok},
        {"back to its right", {{{added, Point{1920, 0}}}, {}}, common::StatusCode::ok},
        {"apart from every other display", {{{added, Point{5000, 5000}}}, {}}, common::StatusCode::failed},
        {"a mode the monitor does not offer", {{}, {{main, DisplayMode{777, 333, 777, 333, 60}}}},
         common::StatusCode::invalidArgument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the change, so that a refused one can be shown to have altered nothing.
        const auto before = displays_->outputs();
        const auto status = displays_->configure(c.change);
        EXPECT_EQ(status.code(), c.code) << status.text();
        if (status.ok()) {
            // The origins are read for an applied change alone: the case with the unknown mode has
            // none, and front() of an empty list is undefined.
            const auto id = c.change.origins.front().first;
            const auto origin = c.change.origins.front().second;
            // The new position is polled for, with a refresh each time, as it need not show in the
            // list at the moment configure() returns.
            EXPECT_TRUE(waitFor([&] {
                displays_->refresh();
                return displays_->bounds(id).x == origin.x && displays_->bounds(id).y == origin.y;
            }));
        } else {
            EXPECT_EQ(displays_->outputs(), before);
        }
    }
}

TEST_F(MutterTest, ThePlatformStreamsGnomeNotXWayland) {
    using common::testing::ScopedEnv;
    // The variables must be set before makeLinuxPlatform() looks at the environment, and each is
    // restored when the case ends. DISPLAY is set as well, so that an X server is on offer and the
    // choice of the Wayland session is a real one; the two set to null are removed, so a
    // developer's own desktop cannot sway the result.
    ScopedEnv session("XDG_SESSION_TYPE", "wayland");
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", session_->busAddress().c_str());
    ScopedEnv wayland("WAYLAND_DISPLAY", session_->waylandDisplay().c_str());
    ScopedEnv pipewire("PIPEWIRE_REMOTE", session_->pipeWireSocket().c_str());
    ScopedEnv xwayland("DISPLAY", ":4094");
    ScopedEnv noSway("SWAYSOCK", nullptr);
    ScopedEnv forced("TOLVANE_DESKTOP", nullptr);
    Log::Capture log;
    const Platform p = makeLinuxPlatform();
    // The line goes on to say whether the host's shell extension answered (a bare Mutter has no shell).
    EXPECT_EQ(log.count("info [display] desktop: GNOME (Mutter): Wayland session " + session_->waylandDisplay() +
                        " with Mutter's screen-cast and display services; GNOME Shell extension "),
              1u);
    EXPECT_TRUE(p.screenCaptureAccess->preflight());
    std::vector<std::uint32_t> shareable;
    {
        auto listed = p.screenCapture->shareableDisplays();
        ASSERT_TRUE(listed.ok()) << listed.status().text();
        shareable = *listed;
    }
    // The platform opened its own connection from the environment, and still has to name the
    // monitor by the fixture's identifier.
    EXPECT_EQ(shareable, displays_->onlineDisplays());
    CapturedFrames frames;
    auto stream = p.screenCapture->makeStream(shareable.at(0), testing::testSettings(640, 360), frames.handler(),
                                              frames.stopHandler());
    ASSERT_TRUE(stream->start().ok());
    // The monitor is 1920 wide, so a picture 640 wide shows that the requested size was applied.
    EXPECT_TRUE(frames.waitForComplete([](const CapturedImage& i) { return i.width == 640; }));
    stream->stop();
}

TEST_F(MutterTest, ANodeThatDoesNotExistEndsWithAReason) {
    PipeWireTarget target;
    target.socketPath = session_->pipeWireSocket();
    target.nodeId = 987654;
    testing::SourceOnLoop source("pipewire.video");
    const common::Status opened = source.open([&](common::IoLoop& loop) { return openPipeWireVideo(loop, target); });
    // Opening succeeds although no such node exists: the connection to PipeWire is good, and the
    // missing node shows up later, from next().
    ASSERT_TRUE(opened.ok()) << opened.text();
    common::StatusOr<CompositorPictureSource::Next> next = CompositorPictureSource::Next::unchanged;
    const auto end = std::chrono::steady_clock::now() + 15s;
    // Each round waits up to 100 ms, and "unchanged" means nothing has happened yet. The loop ends
    // with the first error or picture, or after 15 seconds, when the check below fails because
    // next is still ok.
    while (next.ok() && *next == CompositorPictureSource::Next::unchanged && std::chrono::steady_clock::now() < end) {
        next = source.next(std::chrono::steady_clock::now() + 100ms, false, [](const auto&) {});
    }
    ASSERT_FALSE(next.ok());
    EXPECT_FALSE(next.status().text().empty());
    // Nothing listens on a socket that is not PipeWire's.
    target.socketPath = session_->pipeWireSocket() + ".none";
    testing::SourceOnLoop none("pipewire.video");
    // Unlike the missing node, a missing socket has to be reported by the opening itself.
    const common::Status refused = none.open([&](common::IoLoop& loop) { return openPipeWireVideo(loop, target); });
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.text().find("does not answer"), std::string::npos) << refused.text();
}

// A plain TEST with a new session for each case, since a session whose Mutter or PipeWire was
// killed is of no use to the next one.
TEST(MutterExitTest, MutterOrPipeWireExitingEndsTheStream) {
    struct Case {
        const char* name;
        void (MutterSession::*kill)();
    };
    const Case cases[] = {
        {"Mutter exits", &MutterSession::killMutter},
        {"PipeWire exits", &MutterSession::killPipeWire},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        auto session = MutterSession::start({1280, 720}, &why);
        // GTEST_SKIP returns from the whole test, so the remaining case is not tried either.
        if (!session) GTEST_SKIP() << why;
        auto displays = testing::openMutterDisplays(*session, why);
        ASSERT_TRUE(displays) << why;
        MutterScreenCapture capture(displays);
        // Declared before the stream and so destroyed after it, because the stream holds handlers
        // that come from this object.
        CapturedFrames frames;
        auto stream = capture.makeStream(displays->mainDisplay(), testing::testSettings(0, 0), frames.handler(),
                                         frames.stopHandler());
        ASSERT_TRUE(stream->start().ok());
        // A first picture proves the stream was running, so the stop that follows comes from the
        // kill and not from a failed start.
        ASSERT_TRUE(frames.waitForComplete([](const CapturedImage& i) { return i.width == 1280; }));
        ((*session).*c.kill)();
        const auto stopped = frames.waitForStop(15s);
        ASSERT_TRUE(stopped);
        EXPECT_FALSE(stopped->empty());
        stream->stop();
    }
}

}  // namespace
}  // namespace tolvane::platform
