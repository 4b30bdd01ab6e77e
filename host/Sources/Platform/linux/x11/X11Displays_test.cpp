#include "Platform/linux/x11/X11Displays.h"

// gtest before Xlib: Xlib defines None, Bool and Status as macros.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#undef Status  // Xlib's macro would rename common::Status; the same type, by name:
typedef int Status;

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "Platform/DisplayRegistry.h"
#include "Platform/linux/x11/X11Connection.h"
#include "Platform/linux/x11/X11ScreenCapture.h"
#include "common/testing/WaitFor.h"
#include "common/testing/XServer.h"
#include "Platform/linux/testing/BoundedChild.h"

namespace tolvane::platform {
namespace {

using common::testing::XServer;
using common::testing::waitFor;

TEST(X11Displays, TheMonitorsOfAnXvfbScreenWithStableIDs) {
    std::string why;
    auto server = XServer::start(XServer::Options{XServer::Kind::xvfb, 1280, 720}, &why);
    if (!server) GTEST_SKIP() << why;
    auto opened = X11Displays::open(server->displayName());
    ASSERT_TRUE(opened.ok()) << opened.status().text();
    auto displays = *opened;
    const auto ids = displays->activeDisplays();
    ASSERT_EQ(ids.size(), 1u);
    const std::uint32_t id = ids[0];
    EXPECT_NE(id, 0u);
    EXPECT_EQ(displays->onlineDisplays(), ids);
    EXPECT_EQ(displays->mainDisplay(), id);
    EXPECT_TRUE(displays->isActive(id));
    EXPECT_FALSE(displays->isActive(id + 1));
    EXPECT_EQ(displays->bounds(id), (Rect{0, 0, 1280, 720}));
    EXPECT_EQ(displays->pixelSize(id), (std::pair<int, int>{1280, 720}));
    ASSERT_TRUE(displays->currentMode(id));
    EXPECT_EQ(displays->currentMode(id)->pixelWidth, 1280);
    EXPECT_GT(displays->currentMode(id)->refreshRate, 0);
    EXPECT_TRUE(displays->name(id));
    EXPECT_EQ(displays->mirrorsDisplay(id), 0u);
    EXPECT_EQ(displays->bounds(id + 1), Rect{});

    // Another connection (a host restart) names the monitor the same.
    auto again = X11Displays::open(server->displayName()).valueOr(nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->activeDisplays(), ids);

    // Xvfb has no spare output: no virtual display, and the caller hears so.
    EXPECT_FALSE(displays->create({"Test"}, nullptr));
}

TEST(X11Displays, AServerThatIsNotThereOpensNothing) {
    EXPECT_EQ(X11Displays::open(":4094").status().text(), "couldn't open X display :4094");
}

// A session started as soon as the X server is back (after a crash or a
// restart of the desktop) asks for the main display and the capture's
// displays, then starts the picture: all of it works then, not only after a
// second attempt or a back-off.
TEST(X11Displays, ASessionStartedRightAfterTheServerReturnsHasItsDisplayAndPicture) {
    std::string why;
    auto server = XServer::start(XServer::Options{XServer::Kind::xvfb, 640, 480}, &why);
    if (!server) GTEST_SKIP() << why;
    auto opened = X11Displays::open(server->displayName());
    ASSERT_TRUE(opened.ok()) << opened.status().text();
    auto displays = *opened;
    X11ScreenCapture capture(X11ScreenCapture::Options{server->displayName()});
    std::vector<std::uint32_t> shareable;
    {
        auto listed = capture.shareableDisplays();
        ASSERT_TRUE(listed.ok()) << listed.status().text();
        shareable = *listed;
    }
    const std::uint32_t id = displays->mainDisplay();
    ASSERT_NE(id, 0u);

    server->kill();
    ASSERT_TRUE(waitFor([&] { return displays->activeDisplays().empty(); }));
    ASSERT_TRUE(server->restart(&why)) << why;

    // The capture's connection from before the loss is not in the way.
    // The watcher finds the server within a moment of its return.
    // The watcher finds the server again (without waiting out a back-off).
    EXPECT_TRUE(waitFor([&] { return displays->mainDisplay() == id; }));
    const auto listed = capture.shareableDisplays();
    ASSERT_TRUE(listed.ok()) << listed.status().text();
    EXPECT_EQ(*listed, std::vector<std::uint32_t>{id});
    std::atomic<int> frames{0};
    CaptureSettings settings;
    settings.width = 640;
    settings.height = 480;
    settings.pixelFormat = CapturePixelFormat::bgra;
    auto stream = capture.makeStream(
        id, settings,
        [&](CaptureFrameStatus status, std::shared_ptr<const CapturedImage> image) {
            if (status == CaptureFrameStatus::complete && image && image->width == 640) ++frames;
        },
        nullptr);
    ASSERT_TRUE(stream->start().ok());
    EXPECT_TRUE(waitFor([&] { return frames > 0; }));
    stream->stop();
}

class X11DummyDisplaysTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        server_ = XServer::start(XServer::Options{XServer::Kind::xorgDummy, 1280, 720}, &why);
        if (!server_) GTEST_SKIP() << why;
        auto opened = X11Displays::open(server_->displayName());
        ASSERT_TRUE(opened.ok()) << opened.status().text();
        displays_ = *opened;
        ASSERT_EQ(displays_->activeDisplays().size(), 1u);
        main_ = displays_->activeDisplays()[0];
    }

    std::unique_ptr<XServer> server_;
    std::shared_ptr<X11Displays> displays_;
    std::uint32_t main_ = 0;
};

TEST_F(X11DummyDisplaysTest, AVirtualDisplayIsARealMonitorAtExactlyTheClientsModeUntilItsHandleGoes) {
    std::atomic<int> terminated{0};
    auto display = displays_->create({"Client"}, [&] { ++terminated; });
    ASSERT_TRUE(display);
    const std::uint32_t id = display->displayID();
    EXPECT_FALSE(displays_->currentMode(id));
    ASSERT_TRUE(display->apply({false, {{2304, 1536, 60}, {1920, 1080, 60}}}).ok());
    ASSERT_TRUE(displays_->currentMode(id));
    EXPECT_EQ(displays_->currentMode(id)->pixelWidth, 2304);
    EXPECT_EQ(displays_->currentMode(id)->pixelHeight, 1536);
    EXPECT_NEAR(displays_->currentMode(id)->refreshRate, 60, 0.05);
    EXPECT_EQ(displays_->bounds(id), (Rect{1280, 0, 2304, 1536}));
    EXPECT_EQ(displays_->activeDisplays().size(), 2u);
    EXPECT_EQ(displays_->name(id), "Client");
    EXPECT_EQ(displays_->name(main_), "DUMMY0");

    // Every client of the server sees it: a second connection lists it too.
    auto other = X11Displays::open(server_->displayName()).valueOr(nullptr);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->bounds(id), (Rect{1280, 0, 2304, 1536}));

    // It is captured at its size, with what is drawn on it.
    X11ScreenCapture capture(X11ScreenCapture::Options{server_->displayName()});
    std::vector<std::uint32_t> shareable;
    {
        auto listed = capture.shareableDisplays();
        ASSERT_TRUE(listed.ok()) << listed.status().text();
        shareable = *listed;
    }
    EXPECT_NE(std::find(shareable.begin(), shareable.end(), id), shareable.end());
    {
        auto x = X11Connection::open(server_->displayName()).valueOr(nullptr);
        GC gc = XCreateGC(x->display(), DefaultRootWindow(x->display()), 0, nullptr);
        XSetForeground(x->display(), gc, 0xFF0000);
        XFillRectangle(x->display(), DefaultRootWindow(x->display()), gc, 1280, 0, 2304, 1536);
        XFreeGC(x->display(), gc);
        XSync(x->display(), False);
    }
    std::mutex mutex;
    std::shared_ptr<const CapturedImage> got;
    CaptureSettings settings;
    settings.width = 2304;
    settings.height = 1536;
    settings.pixelFormat = CapturePixelFormat::bgra;
    settings.showsCursor = false;
    auto stream = capture.makeStream(id, settings,
                                     [&](CaptureFrameStatus status, std::shared_ptr<const CapturedImage> image) {
                                         std::lock_guard guard(mutex);
                                         if (status == CaptureFrameStatus::complete && !got) got = image;
                                     },
                                     nullptr);
    ASSERT_TRUE(stream->start().ok());
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard guard(mutex);
        return got != nullptr;
    }));
    stream->stop();
    EXPECT_EQ(got->width, 2304);
    EXPECT_EQ(got->height, 1536);
    const auto* px = &got->planes[0].bytes[std::size_t(1500) * got->planes[0].stride + 2000 * 4];
    EXPECT_EQ(px[2], 255);
    EXPECT_EQ(px[1], 0);

    // Gone with its handle, the screen back at its size; nobody else ended it.
    display.reset();
    EXPECT_FALSE(displays_->currentMode(id));
    EXPECT_EQ(displays_->activeDisplays(), std::vector<std::uint32_t>{main_});
    ASSERT_TRUE(waitFor([&] { return !other->currentMode(id).has_value(); }));
    auto x = X11Connection::open(server_->displayName()).valueOr(nullptr);
    EXPECT_EQ(DisplayWidth(x->display(), 0), 1280);
    EXPECT_EQ(terminated, 0);

    // The output can be used again.
    auto next = displays_->create({"Client"}, nullptr);
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->apply({false, {{1024, 768, 60}}}).ok());
}

TEST_F(X11DummyDisplaysTest, ArrangementsAreAppliedThroughRandRAndRefusalsReported) {
    auto display = displays_->create({"Client"}, nullptr);
    ASSERT_TRUE(display);
    ASSERT_TRUE(display->apply({false, {{1920, 1080, 60}}}).ok());
    const std::uint32_t own = display->displayID();

    // Another client watches; it learns of changes from RandR events.
    auto watcher = X11Displays::open(server_->displayName()).valueOr(nullptr);
    ASSERT_TRUE(watcher);
    std::mutex mutex;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
    watcher->addReconfigurationCallback([&](std::uint32_t id, std::uint32_t flags) {
        std::lock_guard guard(mutex);
        seen.push_back({id, flags});
    });
    auto saw = [&](std::uint32_t id, std::uint32_t flag) {
        std::lock_guard guard(mutex);
        return std::any_of(seen.begin(), seen.end(), [&](auto& s) { return s.first == id && (s.second & flag); });
    };

    // The virtual display to the origin (and primary), the monitor to its right.
    DisplayConfiguration::Change change;
    change.origins = {{own, {0, 0}}, {main_, {1920, 0}}};
    ASSERT_TRUE(displays_->configure(change).ok());
    EXPECT_EQ(displays_->bounds(own), (Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(displays_->bounds(main_), (Rect{1920, 0, 1280, 720}));
    EXPECT_EQ(displays_->mainDisplay(), own);
    ASSERT_TRUE(waitFor([&] { return saw(main_, DisplayRegistry::movedFlag) && saw(own, DisplayRegistry::movedFlag); }));
    ASSERT_TRUE(waitFor([&] { return watcher->bounds(main_) == Rect{1920, 0, 1280, 720}; }));

    // Refused: left of the origin, a mode the output lacks, an unknown display.
    DisplayConfiguration::Change left;
    left.origins = {{main_, {-1280, 0}}};
    EXPECT_EQ(displays_->configure(left),
              common::Status::invalidArgument(
                  "the X server refused the display configuration: X screens have no room left of or above their origin"));
    DisplayConfiguration::Change badMode;
    badMode.modes = {{main_, DisplayMode{1234, 567, 1234, 567, 60}}};
    EXPECT_EQ(displays_->configure(badMode),
              common::Status::invalidArgument("the X server refused the display configuration: display " +
                                              std::to_string(main_) + " has no 1234x567 mode"));
    DisplayConfiguration::Change unknown;
    unknown.origins = {{12345, {0, 0}}};
    EXPECT_EQ(displays_->configure(unknown),
              common::Status::invalidArgument(
                  "the X server refused the display configuration: display 12345 has no CRTC to move"));
    EXPECT_EQ(displays_->bounds(main_), (Rect{1920, 0, 1280, 720}));

    // A mode the monitor offers is applied.
    DisplayConfiguration::Change mode;
    mode.modes = {{main_, DisplayMode{1920, 1080, 1920, 1080, 0}}};
    ASSERT_TRUE(displays_->configure(mode).ok());
    EXPECT_EQ(displays_->pixelSize(main_), (std::pair<int, int>{1920, 1080}));
    ASSERT_TRUE(waitFor([&] { return saw(main_, DisplayRegistry::modeFlag); }));

    // Putting it back and dropping the virtual display makes the monitor main again.
    DisplayConfiguration::Change back;
    back.origins = {{main_, {0, 0}}};
    ASSERT_TRUE(displays_->configure(back).ok());
    display.reset();
    EXPECT_EQ(displays_->mainDisplay(), main_);
    ASSERT_TRUE(waitFor([&] { return saw(own, DisplayRegistry::removeFlag); }));
}

// Arrangements hold the server grabbed while other threads of the host open
// connections of their own (the display watcher after a lost server, the
// capture, the clipboard). Neither may wait for the other for ever: each
// round below would hang the copy of the test process that runs it.
TEST(X11DisplaysGrab, ArrangingWhileOtherThreadsConnectNeverHangs) {
    std::string why;
    auto server = XServer::start(XServer::Options{XServer::Kind::xorgDummy, 1280, 720}, &why);
    if (!server) GTEST_SKIP() << why;
    const std::string name = server->displayName();
    enum Exit { ok = 0, noDisplays = 2, noVirtual = 3, refused = 4, noConnection = 5 };
    const auto outcome = testing::runInChild(
        [&] {
            auto displays = X11Displays::open(name).valueOr(nullptr);
            if (!displays) return int(noDisplays);
            const std::uint32_t main = displays->mainDisplay();
            auto own = displays->create({"Client"}, nullptr);
            if (!own || !own->apply({false, {{1920, 1080, 60}}}).ok()) return int(noVirtual);
            std::atomic<bool> stop{false}, failed{false};
            std::vector<std::thread> openers;
            for (int i = 0; i < 2; ++i) {
                openers.emplace_back([&] {
                    while (!stop) {
                        if (!X11Connection::open(name).ok()) failed = true;
                    }
                });
            }
            // Each arrangement swaps which display is at the origin, so each
            // moves both CRTCs and changes the primary output.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
            int result = ok;
            for (int round = 0; round < 400 && std::chrono::steady_clock::now() < end; ++round) {
                DisplayConfiguration::Change change;
                if (round % 2 == 0) {
                    change.origins = {{own->displayID(), {0, 0}}, {main, {1920, 0}}};
                } else {
                    change.origins = {{main, {0, 0}}, {own->displayID(), {1280, 0}}};
                }
                if (!displays->configure(change).ok()) {
                    result = refused;
                    break;
                }
            }
            stop = true;
            for (auto& t : openers) t.join();
            return result != ok ? result : failed ? int(noConnection) : int(ok);
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(outcome) << "arranging the displays hung while other threads connected";
    EXPECT_EQ(*outcome, ok);
}

}  // namespace
}  // namespace tolvane::platform
