#include "Platform/linux/wlroots/WlrScreenCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <mutex>
#include <thread>

#include "Platform/DisplayRegistry.h"
#include "Platform/Platform.h"
#include "Platform/linux/shared/CaptureStream.h"
#include "common/Log.h"
#include "common/testing/TempDir.h"
#include "Platform/linux/wlroots/WlrDisplays.h"
#include "Platform/linux/testing/AskWhile.h"
#include "Platform/linux/testing/CapturedFrames.h"
#include "Platform/linux/testing/CompositorSuite.h"
#include "Platform/linux/testing/WaylandPainter.h"
#include "common/testing/SwayCompositor.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform {
namespace {

using common::testing::SwayCompositor;
using common::testing::waitFor;
using testing::CapturedFrames;
using testing::WaylandPainter;
using namespace std::chrono_literals;

constexpr WaylandPainter::Colours kSwayQuadrants{0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};


// The last picture a source handed over, kept: its pixels (0xRRGGBB) and
// the rows it named as changed.
struct SeenPicture {
    std::uint32_t at(int x, int y) const {
        const std::uint8_t* p = pixels.data() + std::size_t(y) * std::size_t(width) * 4 + std::size_t(x) * 4;
        return std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
    }
    bool named(int row) const {
        if (!changed) return true;
        return std::any_of(changed->begin(), changed->end(),
                           [&](const RowSpan& s) { return s.top <= row && row < s.bottom; });
    }
    CompositorPictureSource::Use use() {
        return [this](const CompositorPictureSource::Picture& p) {
            width = p.width;
            pixels.resize(std::size_t(p.width) * std::size_t(p.height) * 4);
            for (int y = 0; y < p.height; ++y)
                std::memcpy(pixels.data() + std::size_t(y) * std::size_t(p.width) * 4,
                            p.pixels + std::ptrdiff_t(y) * p.stride, std::size_t(p.width) * 4);
            changed.reset();
            if (p.changed) changed.emplace(p.changed->begin(), p.changed->end());
        };
    }
    int width = 0;
    std::vector<std::uint8_t> pixels;
    std::optional<std::vector<RowSpan>> changed;
};

// One headless sway for the cases of this program; each case leaves it
// with its one output and no window.
class SwayTest : public testing::CompositorSuite<SwayTest, SwayCompositor, WlrDisplays> {
public:
    static std::unique_ptr<SwayCompositor> startSession(std::string& why) {
        return SwayCompositor::start({1920, 1080}, &why);
    }
    static std::shared_ptr<WlrDisplays> openDisplays(SwayCompositor& sway, std::string& why) {
        return testing::valueOr(WlrDisplays::open(sway.ipcSocket(), sway.waylandDisplay()), why);
    }

protected:
    void SetUp() override {
        CompositorSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The virtual displays of earlier cases are gone (or hidden, where
        // sway cannot remove them).
        ASSERT_TRUE(waitFor([&] { return displays_->refresh() && displays_->onlineDisplays().size() == 1; }));
        capture_ = std::make_unique<WlrScreenCapture>(session_->waylandDisplay(), displays_);
    }

    std::unique_ptr<WaylandPainter> paint(const WaylandPainter::Colours& colours) {
        std::string why;
        auto painter = WaylandPainter::open(session_->waylandDisplay(), colours, why);
        EXPECT_TRUE(painter) << why;
        return painter;
    }

    // A screen-copy source of the main output, once it handed over the
    // painted quadrants (kept in `seen`); nothing when it does not.
    std::unique_ptr<testing::SourceOnLoop> copyingShown(SeenPicture& seen) {
        const auto output = displays_->output(displays_->mainDisplay());
        EXPECT_TRUE(output);
        if (!output) return nullptr;
        auto source = std::make_unique<testing::SourceOnLoop>("wayland.capture");
        const common::Status copying = source->open([&](common::IoLoop& loop) {
            return openScreenCopySource(loop, session_->waylandDisplay(), output->connector, false);
        });
        EXPECT_TRUE(copying.ok()) << copying.text();
        if (!copying.ok()) return nullptr;
        const auto use = seen.use();
        const bool shown = waitFor([&] {
            return testing::outcome(source->next(std::chrono::steady_clock::now() + 5s, false, use)) == "picture" &&
                   seen.at(10, 10) == 0xFF0000;
        });
        EXPECT_TRUE(shown) << "the painted quadrants never came";
        return shown ? std::move(source) : nullptr;
    }

    // A started stream of the main output; nothing when it does not start.
    std::unique_ptr<ScreenCapture::Stream> startStream(const CaptureSettings& settings, CapturedFrames& frames) {
        auto stream = capture_->makeStream(displays_->mainDisplay(), settings, frames.handler(), frames.stopHandler());
        const auto started = stream->start();
        EXPECT_TRUE(started.ok()) << started.text();
        return started.ok() ? std::move(stream) : nullptr;
    }

    std::unique_ptr<WlrScreenCapture> capture_;
};


TEST_F(SwayTest, ListsTheOutputWithAStableIdentifier) {
    const auto ids = displays_->onlineDisplays();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(displays_->mainDisplay(), ids[0]);
    EXPECT_EQ(displays_->bounds(ids[0]), (Rect{0, 0, 1920, 1080}));
    const auto mode = displays_->currentMode(ids[0]);
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->pixelWidth, 1920);
    EXPECT_EQ(mode->pixelHeight, 1080);
    EXPECT_NEAR(mode->refreshRate, 60, 0.5);
    EXPECT_EQ(displays_->name(ids[0]), "HEADLESS-1");
    // A new connection finds the same identifier.
    auto againOpened = WlrDisplays::open(session_->ipcSocket(), session_->waylandDisplay());
    ASSERT_TRUE(againOpened.ok()) << againOpened.status().text();
    auto again = *againOpened;
    EXPECT_EQ(again->onlineDisplays(), ids);
    std::vector<std::uint32_t> shareable;
    {
        auto listed = capture_->shareableDisplays();
        ASSERT_TRUE(listed.ok()) << listed.status().text();
        shareable = *listed;
    }
    EXPECT_EQ(shareable, ids);
}

TEST_F(SwayTest, KnownColoursComeOutAtTheirPlaces) {
    auto painter = paint(kSwayQuadrants);
    ASSERT_TRUE(painter);
    EXPECT_EQ(painter->width(), 1920);
    CapturedFrames frames;
    const auto settings = testing::testSettings(1920, 1080);
    auto stream = startStream(settings, frames);
    ASSERT_TRUE(stream);
    const auto image = frames.waitForComplete([&](const CapturedImage& i) { return testing::showsQuadrants(i, kSwayQuadrants, settings); });
    ASSERT_TRUE(image) << "no frame showed the painted quadrants; stopped: " << frames.stopped.value_or("no");
    EXPECT_EQ(image->width, 1920);
    EXPECT_EQ(image->height, 1080);
    stream->stop();
}

TEST_F(SwayTest, NothingDrawnIsIdleAndAChangeIsComplete) {
    auto painter = paint(kSwayQuadrants);
    ASSERT_TRUE(painter);
    CapturedFrames frames;
    auto settings = testing::testSettings(640, 360);
    settings.minimumFrameInterval = 1.0 / 30;
    auto stream = startStream(settings, frames);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(frames.waitForComplete([&](const CapturedImage& i) { return testing::showsQuadrants(i, kSwayQuadrants, settings); }));
    // Once the picture settles (an idle), frames are idle (one a quiet
    // interval), however late a busy machine brings them.
    const auto shown = std::chrono::steady_clock::now();
    const auto shownCount = frames.statusCount();
    const auto after = frames.statusesAfterIdle(shownCount, 2);
    ASSERT_TRUE(after && std::all_of(after->begin(), after->end(), [](auto s) { return s == CaptureFrameStatus::idle; }))
        << "statuses since the quadrants showed: " << frames.describeFrom(shownCount, shown);
    const WaylandPainter::Colours swapped{kSwayQuadrants[3], kSwayQuadrants[2], kSwayQuadrants[1], kSwayQuadrants[0]};
    ASSERT_TRUE(painter->paint(swapped));
    EXPECT_TRUE(frames.waitForComplete([&](const CapturedImage& i) { return testing::showsQuadrants(i, swapped, settings); }));
    EXPECT_FALSE(frames.stopped);
}

// Pictures painted one after another as fast as sway takes them each come
// out whole, never part of one and part of the next: the capture copies
// what sway drew, and the painter never draws into a buffer sway may still
// be reading (its software renderer reads a window's buffer as it draws).
TEST_F(SwayTest, PicturesPaintedInQuickSuccessionComeOutWhole) {
    auto painter = paint(kSwayQuadrants);
    ASSERT_TRUE(painter);
    CapturedFrames frames;
    const auto settings = testing::testSettings(640, 360);
    auto stream = startStream(settings, frames);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(frames.waitForComplete([&](const CapturedImage& i) { return testing::showsQuadrants(i, kSwayQuadrants, settings); }));
    const WaylandPainter::Colours red{0xFF0000, 0xFF0000, 0xFF0000, 0xFF0000};
    const WaylandPainter::Colours blue{0x0000FF, 0x0000FF, 0x0000FF, 0x0000FF};
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(painter->paint(i % 2 ? red : blue));
    ASSERT_TRUE(frames.waitForComplete([&](const CapturedImage& i) { return testing::showsQuadrants(i, red, settings); }));
    stream->stop();
    std::lock_guard guard(frames.mutex);
    int torn = 0;
    for (const auto& image : frames.complete) {
        if (!testing::showsQuadrants(*image, kSwayQuadrants, settings) && !testing::showsQuadrants(*image, red, settings) &&
            !testing::showsQuadrants(*image, blue, settings))
            ++torn;
    }
    EXPECT_EQ(torn, 0) << "of " << frames.complete.size() << " pictures";
}

TEST_F(SwayTest, ABusyScreenIsTakenNoFasterThanTheFrameIntervalOnAverage) {
    // Pictures are asked for a little before the interval is over, so that
    // the refresh just before it is taken; never more of them than the
    // interval allows, however busy the screen.
    auto painter = paint(kSwayQuadrants);
    ASSERT_TRUE(painter);
    CapturedFrames frames;
    auto settings = testing::testSettings(640, 360);
    settings.minimumFrameInterval = 1.0 / 20;
    auto stream = startStream(settings, frames);
    ASSERT_TRUE(stream);
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        for (unsigned n = 0; !stop; ++n) {
            painter->paintRect(0, 0, 64, 64, 0x102030 * (n % 8));
            std::this_thread::sleep_for(8ms);
        }
    });
    std::this_thread::sleep_for(300ms);
    const auto count = [&] {
        std::lock_guard guard(frames.mutex);
        return frames.complete.size();
    };
    const auto before = count();
    const auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);
    const auto taken = count() - before;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    stop = true;
    ticker.join();
    stream->stop();
    EXPECT_GE(taken, 1u);
    // n pictures after one another span at least n - 2 intervals (a picture
    // after a late one may come early), so a window holds two more at most.
    EXPECT_LE(double(taken), seconds * 20 + 2);
    EXPECT_FALSE(frames.stopped);
}

TEST_F(SwayTest, OnlyTheCompositorsDamageIsConvertedYetEachPictureIsWhole) {
    auto painter = paint(kSwayQuadrants);
    ASSERT_TRUE(painter);
    // At the output's own size, so that only changed rows are converted.
    const auto settings = testing::testSettings(1920, 1080);
    const auto pixelAt = [](const CapturedImage& i, int x, int y) {
        return i.planes[0].bytes[std::size_t(y) * i.planes[0].stride + std::size_t(x)];
    };
    // Only the last picture is kept, as the pipeline keeps it, so that the
    // converter writes its images again.
    std::mutex mutex;
    std::shared_ptr<const CapturedImage> last;
    auto stream = capture_->makeStream(
        displays_->mainDisplay(), settings,
        [&](CaptureFrameStatus status, std::shared_ptr<const CapturedImage> image) {
            if (status != CaptureFrameStatus::complete) return;
            std::lock_guard guard(mutex);
            last = std::move(image);
        },
        nullptr);
    ASSERT_TRUE(stream->start().ok());
    const auto lastPicture = [&] {
        std::lock_guard guard(mutex);
        return last;
    };
    ASSERT_TRUE(waitFor([&] {
        const auto image = lastPicture();
        return image && testing::showsQuadrants(*image, kSwayQuadrants, settings);
    }));
    // Bands of rows and single pixels in turn (one at a row's end, one at
    // the end of the last row, which the comparison finds last); each
    // picture must show all of them so far.
    struct Area {
        int x, y, width, height;
        std::uint32_t colour;
        bool holds(int px, int py) const { return x <= px && px < x + width && y <= py && py < y + height; }
    };
    const Area areas[] = {{0, 500, 1920, 20, 0x000000}, {0, 10, 1920, 2, 0xFFFFFF},  {0, 1079, 1920, 1, 0x000000},
                          {0, 300, 1920, 1, 0xFFFFFF},  {0, 501, 1920, 2, 0xFFFFFF}, {1919, 700, 1, 1, 0xFFFFFF},
                          {1919, 1079, 1, 1, 0xFFFFFF}, {1918, 700, 1, 1, 0x000000},  {0, 800, 1, 1, 0xFFFFFF},
                          {1440, 135, 64, 64, 0x000000}, {1808, 968, 96, 96, 0xFFFFFF}, {700, 40, 3, 900, 0x000000}};
    for (std::size_t i = 0; i < std::size(areas); ++i) {
        SCOPED_TRACE(i);
        const Area& a = areas[i];
        ASSERT_TRUE(painter->paintRect(a.x, a.y, a.width, a.height, a.colour));
        ASSERT_TRUE(waitFor([&] {
            const auto image = lastPicture();
            if (!image) return false;
            for (std::size_t k = 0; k <= i; ++k) {
                // Later areas may cover earlier ones: the last to touch a pixel wins.
                const Area& b = areas[k];
                const int px = b.x + b.width - 1, py = b.y;
                bool covered = false;
                for (std::size_t j = k + 1; j <= i; ++j) covered = covered || areas[j].holds(px, py);
                if (covered) continue;
                const int want = b.colour == 0 ? 16 : 235;
                if (std::abs(int(pixelAt(*image, px, py)) - want) > 2) return false;
            }
            return true;
        }, 5s));
    }
    // And the last picture is what a new stream sees of the whole output.
    std::this_thread::sleep_for(200ms);
    const auto shown = lastPicture();
    stream->stop();
    CapturedFrames fresh;
    auto again = capture_->makeStream(displays_->mainDisplay(), settings, fresh.handler(), fresh.stopHandler());
    ASSERT_TRUE(again->start().ok());
    const auto whole = fresh.waitForComplete([](const CapturedImage&) { return true; });
    again->stop();
    ASSERT_TRUE(shown && whole);
    EXPECT_EQ(shown->planes, whole->planes);
}

TEST_F(SwayTest, WhatTheCompositorDrewBetweenTwoAsksIsInThePictureOfTheSecond) {
    // The stream asks for the next picture a while after the last one (its
    // pacing); the compositor draws meanwhile. Whatever it drew must come
    // with the next ask, named among the changed rows, however many draws
    // and copies came between.
    auto painter = paint(kSwayQuadrants);
    ASSERT_TRUE(painter);
    SeenPicture seen;
    auto source = copyingShown(seen);
    ASSERT_TRUE(source);
    const auto use = seen.use();
    const auto soon = [] { return std::chrono::steady_clock::now() + 5s; };
    struct Rect {
        int x, y, side;
        std::uint32_t colour;
    };
    const std::vector<std::vector<Rect>> rounds = {
        {{100, 100, 40, 0x112233}},
        {{100, 100, 40, 0x445566}},
        {{1500, 900, 30, 0x778899}, {300, 500, 20, 0xAABBCC}},
        {{1500, 900, 30, 0x102030}, {100, 100, 40, 0x405060}, {1700, 40, 10, 0x708090}},
    };
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        SCOPED_TRACE(i);
        for (const Rect& r : rounds[i]) {
            ASSERT_TRUE(painter->paintRect(r.x, r.y, r.side, r.side, r.colour));
            std::this_thread::sleep_for(40ms);  // a draw or two of the compositor
        }
        ASSERT_EQ(testing::outcome(source->next(soon(), false, use)), "picture");
        for (const Rect& r : rounds[i]) {
            EXPECT_EQ(seen.at(r.x + r.side / 2, r.y + r.side / 2), r.colour);
            EXPECT_TRUE(seen.named(r.y));
            EXPECT_TRUE(seen.named(r.y + r.side - 1));
        }
    }
}

TEST_F(SwayTest, AFullScreenWindowsChangesAreCopiedWithTheirOwnDamageAfterAPause) {
    // sway shows a full-screen window's buffer directly while no copy is
    // pending, and draws the whole output again when one is asked for: the
    // source keeps copies pending between asks, so that a small change after
    // a pause is named by its own rows, not the whole output's (and names
    // only the rows that differ where the compositor says more). A change
    // right after a whole-screen change comes with it, or in the picture
    // after where the compositor drew the two apart (a busy machine); a
    // copy that shows nothing new is never a picture.
    auto painter = paint(kSwayQuadrants);
    ASSERT_TRUE(painter);
    SeenPicture seen;
    auto source = copyingShown(seen);
    ASSERT_TRUE(source);
    const auto use = seen.use();
    const auto within = [](auto limit) { return std::chrono::steady_clock::now() + limit; };
    const WaylandPainter::Colours other{0x123456, 0xFEDCBA, 0x808080, 0x00FFFF};
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const auto& colours = round % 2 ? kSwayQuadrants : other;
        const std::uint32_t mark = round % 2 ? 0x203040 : 0xC0D0E0;
        // The whole screen, and at once a square in it.
        ASSERT_TRUE(painter->paint(colours));
        ASSERT_TRUE(painter->paintRect(100, 100, 40, 40, mark));
        std::this_thread::sleep_for(40ms);
        ASSERT_EQ(testing::outcome(source->next(within(5s), false, use)), "picture");
        EXPECT_EQ(seen.at(1440, 810), colours[3]);
        EXPECT_TRUE(seen.named(0) && seen.named(1079));
        if (seen.at(120, 120) != mark) {
            ASSERT_EQ(testing::outcome(source->next(within(5s), false, use)), "picture");
            EXPECT_TRUE(seen.named(100) && seen.named(139));
        }
        EXPECT_EQ(seen.at(120, 120), mark);
        // A pause of several of the compositor's frames, then a square.
        std::this_thread::sleep_for(150ms);
        ASSERT_TRUE(painter->paintRect(600, 500, 30, 30, mark));
        std::this_thread::sleep_for(40ms);
        ASSERT_EQ(testing::outcome(source->next(within(5s), false, use)), "picture");
        EXPECT_EQ(seen.at(615, 515), mark);
        ASSERT_TRUE(seen.changed);
        EXPECT_FALSE(seen.changed->empty());
        for (const RowSpan& span : *seen.changed) {
            EXPECT_GE(span.top, 500);
            EXPECT_LE(span.bottom, 530);
        }
        // Nothing drawn since.
        EXPECT_EQ(testing::outcome(source->next(within(150ms), false, use)), "unchanged");
    }
}

TEST_F(SwayTest, ChangesMadeElsewhereAreNoticed) {
    const auto main = displays_->mainDisplay();
    std::atomic<int> modeChanges{0};
    const auto token = displays_->addReconfigurationCallback([&](std::uint32_t id, std::uint32_t flags) {
        if (id == main && (flags & DisplayRegistry::modeFlag)) ++modeChanges;
    });
    // Another IPC client gives the output another mode, then its own back.
    auto otherOpened = WlrDisplays::open(session_->ipcSocket(), session_->waylandDisplay());
    ASSERT_TRUE(otherOpened.ok()) << otherOpened.status().text();
    auto other = *otherOpened;
    ASSERT_TRUE(other->command("output HEADLESS-1 mode 1280x720").ok());
    EXPECT_TRUE(waitFor([&] { return modeChanges > 0 && displays_->pixelSize(main) == std::pair{1280, 720}; }));
    ASSERT_TRUE(other->command("output HEADLESS-1 mode 1920x1080").ok());
    EXPECT_TRUE(waitFor([&] { return modeChanges > 1 && displays_->pixelSize(main) == std::pair{1920, 1080}; }));
    displays_->removeReconfigurationCallback(token);
}

TEST_F(SwayTest, ArrangementsAreAppliedOrRefused) {
    auto handle = displays_->create({}, nullptr);
    ASSERT_TRUE(handle->apply({false, {{1280, 720, 60}}}).ok());
    const auto main = displays_->mainDisplay();
    const auto added = handle->displayID();
    ASSERT_NE(added, main);
    struct Case {
        const char* name;
        DisplayConfiguration::Change change;
        common::StatusCode code;
    };
    DisplayMode unknownMode{777, 333, 777, 333, 60};
    const Case cases[] = {
        {"below the main display", {{{added, Point{0, 1080}}}, {}}, common::StatusCode::ok},
        {"left of it", {{{added, Point{-1280, 0}}}, {}}, common::StatusCode::ok},
        {"a mode the output does not offer", {{}, {{main, unknownMode}}}, common::StatusCode::invalidArgument},
        {"an unknown display", {{{12345, Point{0, 0}}}, {}}, common::StatusCode::invalidArgument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = displays_->outputs();
        const auto status = displays_->configure(c.change);
        EXPECT_EQ(status.code(), c.code) << status.text();
        if (status.ok()) {
            const auto& [id, origin] = c.change.origins.front();
            EXPECT_EQ(displays_->bounds(id).x, origin.x);
            EXPECT_EQ(displays_->bounds(id).y, origin.y);
        } else {
            EXPECT_EQ(displays_->outputs(), before);
        }
    }
}

TEST_F(SwayTest, AVirtualDisplayIsCapturedAtTheClientsModeAndGoesWithItsHandle) {
    auto handle = displays_->create({}, nullptr);
    ASSERT_TRUE(handle->apply({false, {{2304, 1536, 60}}}).ok());
    const auto id = handle->displayID();
    ASSERT_TRUE(displays_->output(id));
    EXPECT_EQ(displays_->pixelSize(id), (std::pair{2304, 1536}));
    std::vector<std::uint32_t> shareable;
    {
        auto listed = capture_->shareableDisplays();
        ASSERT_TRUE(listed.ok()) << listed.status().text();
        shareable = *listed;
    }
    EXPECT_NE(std::find(shareable.begin(), shareable.end(), id), shareable.end());

    CapturedFrames frames;
    auto stream = capture_->makeStream(id, testing::testSettings(0, 0), frames.handler(), frames.stopHandler());
    ASSERT_TRUE(stream->start().ok());
    const auto image = frames.waitForComplete([](const CapturedImage&) { return true; });
    ASSERT_TRUE(image) << frames.stopped.value_or("");
    EXPECT_EQ(image->width, 2304);
    EXPECT_EQ(image->height, 1536);

    // Its handle goes: the output goes and its stream ends with a reason.
    handle.reset();
    EXPECT_FALSE(displays_->output(id));
    const auto stopped = frames.waitForStop();
    ASSERT_TRUE(stopped);
    EXPECT_NE(stopped->find("went away"), std::string::npos) << *stopped;
    stream->stop();
}

TEST_F(SwayTest, ThePlatformStreamsSwayNotXWayland) {
    using common::testing::ScopedEnv;
    ScopedEnv session("XDG_SESSION_TYPE", "wayland");
    ScopedEnv wayland("WAYLAND_DISPLAY", session_->waylandDisplay().c_str());
    ScopedEnv sock("SWAYSOCK", session_->ipcSocket().c_str());
    ScopedEnv xwayland("DISPLAY", ":4093");
    ScopedEnv forced("TOLVANE_DESKTOP", nullptr);
    Log::Capture log;
    const Platform p = makeLinuxPlatform();
    EXPECT_TRUE(log.contains("info [display] desktop: wlroots (sway): Wayland session " + session_->waylandDisplay() +
                             " offers wlr-screencopy and sway's IPC"));
    EXPECT_TRUE(p.screenCaptureAccess->preflight());
    EXPECT_EQ(p.screenCaptureAccess->state(), ScreenCaptureState::granted);
    std::vector<std::uint32_t> shareable;
    {
        auto listed = p.screenCapture->shareableDisplays();
        ASSERT_TRUE(listed.ok()) << listed.status().text();
        shareable = *listed;
    }
    // (sway 1.7 keeps the outputs earlier cases made; a new connection lists them.)
    EXPECT_EQ(shareable, p.displayConfiguration->onlineDisplays());
    EXPECT_EQ(p.displayConfiguration->mainDisplay(), displays_->mainDisplay());
}

TEST(SwayExitTest, ACompositorThatExitsEndsTheStream) {
    std::string why;
    auto sway = SwayCompositor::start({1280, 720}, &why);
    if (!sway) GTEST_SKIP() << why;
    auto opened = WlrDisplays::open(sway->ipcSocket(), sway->waylandDisplay());
    ASSERT_TRUE(opened.ok()) << opened.status().text();
    auto displays = *opened;
    WlrScreenCapture capture(sway->waylandDisplay(), displays);
    CapturedFrames frames;
    auto stream = capture.makeStream(displays->mainDisplay(), testing::testSettings(0, 0), frames.handler(), frames.stopHandler());
    ASSERT_TRUE(stream->start().ok());
    ASSERT_TRUE(frames.waitForComplete([](const CapturedImage& i) { return i.width == 1280; }));
    sway->kill();
    const auto stopped = frames.waitForStop();
    ASSERT_TRUE(stopped);
    EXPECT_NE(stopped->find("Wayland compositor"), std::string::npos) << *stopped;
    // A stream of a compositor that is gone does not start.
    auto late = capture.makeStream(displays->mainDisplay(), testing::testSettings(0, 0), nullptr, nullptr);
    EXPECT_FALSE(late->start().ok());
}

// The source waits for the compositor's next copy on its loop, as long as
// the stream asks it to (here far longer than the test): a wake ends the
// wait at once (also one that came before it), and so does a compositor
// that exits meanwhile.
TEST(SwayExitTest, AWaitForACopyEndsAtOnceWhenWokenOrWhenTheCompositorExits) {
    std::string why;
    auto sway = SwayCompositor::start({1280, 720}, &why);
    if (!sway) GTEST_SKIP() << why;
    auto opened = WlrDisplays::open(sway->ipcSocket(), sway->waylandDisplay());
    ASSERT_TRUE(opened.ok()) << opened.status().text();
    const auto output = (*opened)->output((*opened)->mainDisplay());
    ASSERT_TRUE(output);
    testing::SourceOnLoop source("wayland.capture");
    const common::Status copying = source.open([&](common::IoLoop& loop) {
        return openScreenCopySource(loop, sway->waylandDisplay(), output->connector, false);
    });
    ASSERT_TRUE(copying.ok()) << copying.text();
    const auto far = [] { return std::chrono::steady_clock::now() + 60s; };
    const CompositorPictureSource::Use use = [](const CompositorPictureSource::Picture&) {};
    ASSERT_EQ(testing::outcome(source.next(far(), false, use)), "picture");
    const auto asked = [&](const std::function<void()>& meanwhile) {
        return testing::askWhile(
            source, [&] { return source.next(far(), false, use); }, meanwhile);
    };
    EXPECT_EQ(asked([&] { source.wake(); }), "unchanged");
    source.wake();
    EXPECT_EQ(asked([] {}), "unchanged");

    // Asks with a deadline, as the stream makes one an interval after a
    // picture: a still screen ends the ask at the deadline; a picture or a
    // wake ends it when it comes, which on a loaded machine may be late (so
    // those asks have a deadline that a late picture cannot reach).
    auto painter = WaylandPainter::open(sway->waylandDisplay(), kSwayQuadrants, why);
    ASSERT_TRUE(painter) << why;
    for (int i = 0; i < 20 && testing::outcome(source.next(std::chrono::steady_clock::now() + 1s, false, use)) ==
                                  "picture";
         ++i) {
    }
    const auto askedFor = [&](std::chrono::milliseconds wait, const std::function<void()>& meanwhile) {
        const auto started = std::chrono::steady_clock::now();
        const auto answer = testing::askWhile(
            source, [&] { return source.next(std::chrono::steady_clock::now() + wait, false, use); }, meanwhile);
        return std::pair{answer, std::chrono::steady_clock::now() - started};
    };
    const auto still = askedFor(450ms, [] {});
    EXPECT_EQ(still.first, "unchanged");
    EXPECT_GE(still.second, 440ms);
    const WaylandPainter::Colours swapped{kSwayQuadrants[3], kSwayQuadrants[2], kSwayQuadrants[1], kSwayQuadrants[0]};
    const auto changed = askedFor(8s, [&] { ASSERT_TRUE(painter->paint(swapped)); });
    EXPECT_EQ(changed.first, "picture");
    EXPECT_LT(changed.second, 7s);
    const auto woken = askedFor(8s, [&] { source.wake(); });
    EXPECT_EQ(woken.first, "unchanged");
    EXPECT_LT(woken.second, 7s);
    const auto after = askedFor(450ms, [] {});  // the wake is not left for the next ask
    EXPECT_EQ(after.first, "unchanged");
    EXPECT_GE(after.second, 440ms);

    EXPECT_EQ(asked([&] { sway->kill(); }), "lost the connection to the Wayland compositor");
}

}  // namespace
}  // namespace tolvane::platform
