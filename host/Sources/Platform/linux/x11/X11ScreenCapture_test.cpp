#include "Platform/linux/x11/X11ScreenCapture.h"

// gtest before Xlib: Xlib defines None, Bool and Status as macros.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef Status  // Xlib's macro would rename common::Status; the same type, by name:
typedef int Status;

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <thread>
#include <mutex>
#include <vector>

#include "Platform/linux/x11/X11Connection.h"
#include "Platform/linux/testing/AskWhile.h"
#include "Platform/linux/testing/X11ServerTest.h"
#include "Platform/linux/x11/X11Displays.h"
#include "Platform/linux/shared/CaptureConverter.h"
#include "Platform/linux/shared/CaptureStream.h"
#include "common/testing/WaitFor.h"
#include "common/testing/XServer.h"

namespace tolvane::platform {
namespace {

using common::testing::XServer;
using common::testing::waitFor;
using namespace std::chrono_literals;

// Fills a rectangle of the root window with 0xRRGGBB.
void fill(_XDisplay* dpy, int x, int y, int w, int h, unsigned long rgb) {
    GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
    XSetForeground(dpy, gc, rgb);
    XFillRectangle(dpy, DefaultRootWindow(dpy), gc, x, y, unsigned(w), unsigned(h));
    XFreeGC(dpy, gc);
    XSync(dpy, False);
}

struct YUV {
    double y, u, v;
};

// The YCbCr of an RGB colour, computed from the matrix's definition.
YUV expected(unsigned long rgb, CaptureColorMatrix matrix, bool full) {
    const double r = ((rgb >> 16) & 0xFF) / 255.0, g = ((rgb >> 8) & 0xFF) / 255.0, b = (rgb & 0xFF) / 255.0;
    const double kr = matrix == CaptureColorMatrix::rec601 ? 0.299 : 0.2126;
    const double kb = matrix == CaptureColorMatrix::rec601 ? 0.114 : 0.0722;
    const double y = kr * r + (1 - kr - kb) * g + kb * b;
    const double cb = (b - y) / (2 * (1 - kb)), cr = (r - y) / (2 * (1 - kr));
    if (full) return {255 * y, std::clamp(128 + 255 * cb, 0.0, 255.0), std::clamp(128 + 255 * cr, 0.0, 255.0)};
    return {16 + 219 * y, 128 + 224 * cb, 128 + 224 * cr};
}

YUV sample(const CapturedImage& image, int x, int y) {
    const auto& luma = image.planes.at(0);
    const auto& chroma = image.planes.at(1);
    const std::size_t c = std::size_t(y / 2) * chroma.stride + std::size_t(x / 2) * 2;
    return {double(luma.bytes.at(std::size_t(y) * luma.stride + x)), double(chroma.bytes.at(c)),
            double(chroma.bytes.at(c + 1))};
}

// Collects what a stream delivers.
struct Frames {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<const CapturedImage>> complete;
    std::vector<std::chrono::steady_clock::time_point> completeAt;
    int idle = 0;
    std::optional<std::string> stopped;

    ScreenCapture::FrameHandler handler() {
        return [this](CaptureFrameStatus status, std::shared_ptr<const CapturedImage> image) {
            std::lock_guard guard(mutex);
            if (status == CaptureFrameStatus::complete) {
                complete.push_back(std::move(image));
                completeAt.push_back(std::chrono::steady_clock::now());
            }
            if (status == CaptureFrameStatus::idle) ++idle;
            changed.notify_all();
        };
    }
    ScreenCapture::StopHandler stopHandler() {
        return [this](const common::Status& e) {
            std::lock_guard guard(mutex);
            stopped = e.text();
            changed.notify_all();
        };
    }
    // Waits for the complete frame after the `count` already seen.
    std::shared_ptr<const CapturedImage> completeAfter(std::size_t count) {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, 10s, [&] { return complete.size() > count; })) return nullptr;
        return complete.back();
    }
    std::size_t completeCount() {
        std::lock_guard guard(mutex);
        return complete.size();
    }
    int idleCount() {
        std::lock_guard guard(mutex);
        return idle;
    }
    std::optional<std::string> stopReason() {
        std::lock_guard guard(mutex);
        return stopped;
    }
};

CaptureSettings settingsFor(int w, int h, CapturePixelFormat format = CapturePixelFormat::nv12) {
    CaptureSettings s;
    s.width = w;
    s.height = h;
    s.minimumFrameInterval = 1.0 / 60;
    s.pixelFormat = format;
    s.showsCursor = false;
    return s;
}

class X11ScreenCaptureTest : public testing::X11ServerTest {
protected:
    void SetUp() override {
        X11ServerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        capture_ = std::make_unique<X11ScreenCapture>(X11ScreenCapture::Options{server_->displayName()});
        std::vector<std::uint32_t> displays;
        {
            auto listed = capture_->shareableDisplays();
            ASSERT_TRUE(listed.ok()) << listed.status().text();
            displays = *listed;
        }
        ASSERT_EQ(displays.size(), 1u);
        display_ = displays[0];
        // Left half red, right half blue, a white square and a green one.
        fill(dpy(), 0, 0, 640, 720, 0xFF0000);
        fill(dpy(), 640, 0, 640, 720, 0x0000FF);
        fill(dpy(), 100, 100, 200, 200, 0xFFFFFF);
        fill(dpy(), 800, 400, 200, 200, 0x00FF00);
    }
    _XDisplay* dpy() { return x_->display(); }

    std::shared_ptr<const CapturedImage> oneFrame(const CaptureSettings& settings) {
        Frames frames;
        auto stream = capture_->makeStream(display_, settings, frames.handler(), frames.stopHandler());
        if (const common::Status status = stream->start(); !status.ok()) {
            ADD_FAILURE() << status.text();
            return nullptr;
        }
        auto image = frames.completeAfter(0);
        stream->stop();
        return image;
    }

    std::unique_ptr<X11ScreenCapture> capture_;
    std::uint32_t display_ = 0;
};

TEST_F(X11ScreenCaptureTest, DrawnColoursComeOutWithTheMatrixAndRangeAsked) {
    struct Case {
        CaptureColorMatrix matrix;
        bool full;
    };
    const Case cases[] = {{CaptureColorMatrix::rec601, false},
                          {CaptureColorMatrix::rec601, true},
                          {CaptureColorMatrix::rec709, false},
                          {CaptureColorMatrix::rec709, true}};
    const std::pair<std::pair<int, int>, unsigned long> spots[] = {
        {{320, 600}, 0xFF0000}, {{960, 100}, 0x0000FF}, {{200, 200}, 0xFFFFFF}, {{900, 500}, 0x00FF00}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.matrix == CaptureColorMatrix::rec601 ? "601" : "709") + (c.full ? " full" : " limited"));
        auto settings = settingsFor(1280, 720);
        settings.colorMatrix = c.matrix;
        settings.fullRange = c.full;
        const auto image = oneFrame(settings);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width, 1280);
        EXPECT_EQ(image->height, 720);
        EXPECT_EQ(image->format, CapturePixelFormat::nv12);
        EXPECT_EQ(image->fullRange, c.full);
        for (const auto& [at, rgb] : spots) {
            const YUV want = expected(rgb, c.matrix, c.full);
            const YUV got = sample(*image, at.first, at.second);
            EXPECT_NEAR(got.y, want.y, 2.5) << std::hex << rgb;
            EXPECT_NEAR(got.u, want.u, 2.5) << std::hex << rgb;
            EXPECT_NEAR(got.v, want.v, 2.5) << std::hex << rgb;
        }
    }
}

TEST_F(X11ScreenCaptureTest, ScaledIntoTheAskedSizeWithTheAspectKept) {
    // 1280x720 into 640x640: a 640x360 picture between black bars of 140 rows.
    auto settings = settingsFor(640, 640);
    const auto image = oneFrame(settings);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, 640);
    ASSERT_EQ(image->height, 640);
    EXPECT_EQ(CaptureConverter::place(1280, 720, settings),
              (CaptureConverter::Placement{640, 640, 0, 140, 640, 360}));
    const YUV black = expected(0, settings.colorMatrix, false);
    for (int y : {10, 130, 510, 630}) EXPECT_NEAR(sample(*image, 320, y).y, black.y, 1) << y;
    EXPECT_NEAR(sample(*image, 160, 460).y, expected(0xFF0000, settings.colorMatrix, false).y, 2.5);
    EXPECT_NEAR(sample(*image, 480, 160).v, expected(0x0000FF, settings.colorMatrix, false).v, 2.5);
    // The white square (100..300) lands at 50..150, shifted down by the bar.
    EXPECT_NEAR(sample(*image, 100, 140 + 100).y, 235, 2.5);
    EXPECT_NEAR(sample(*image, 40, 140 + 100).y, expected(0xFF0000, settings.colorMatrix, false).y, 2.5);

    // Not keeping the aspect stretches the picture over the whole size.
    settings.preservesAspectRatio = false;
    const auto stretched = oneFrame(settings);
    ASSERT_TRUE(stretched);
    EXPECT_NEAR(sample(*stretched, 160, 10).y, expected(0xFF0000, settings.colorMatrix, false).y, 2.5);
}

TEST_F(X11ScreenCaptureTest, BGRAIsPassedThroughAndXGetImageGivesTheSamePicture) {
    const auto settings = settingsFor(1280, 720, CapturePixelFormat::bgra);
    const auto shared = oneFrame(settings);
    ASSERT_TRUE(shared);
    ASSERT_EQ(shared->planes.size(), 1u);
    const auto& p = shared->planes[0];
    auto px = [&](int x, int y) { return &p.bytes.at(std::size_t(y) * p.stride + std::size_t(x) * 4); };
    EXPECT_EQ(px(320, 600)[2], 255);
    EXPECT_EQ(px(320, 600)[0], 0);
    EXPECT_EQ(px(960, 100)[0], 255);
    EXPECT_EQ(px(900, 500)[1], 255);

    // A server that cannot share memory (a remote one) is read with XGetImage.
    capture_ = std::make_unique<X11ScreenCapture>(X11ScreenCapture::Options{server_->displayName(), false});
    const auto plain = oneFrame(settings);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->planes[0].bytes, p.bytes);
}

TEST_F(X11ScreenCaptureTest, IdleWhileNothingChangesCompleteWhenSomethingDoes) {
    Frames frames;
    auto stream = capture_->makeStream(display_, settingsFor(640, 360), frames.handler(), frames.stopHandler());
    ASSERT_TRUE(stream->start().ok());
    ASSERT_TRUE(frames.completeAfter(0));
    // A still screen: only idle frames (one after a frame interval, then
    // one a quiet interval).
    ASSERT_TRUE(waitFor([&] { return frames.idleCount() >= 3; }));
    EXPECT_EQ(frames.completeCount(), 1u);
    // A change: a complete frame that shows it.
    fill(dpy(), 0, 0, 1280, 720, 0x00FF00);
    const auto changed = frames.completeAfter(1);
    ASSERT_TRUE(changed);
    EXPECT_NEAR(sample(*changed, 320, 180).y, expected(0x00FF00, CaptureColorMatrix::rec709, false).y, 2.5);

    // New settings take effect on the running stream with a complete frame.
    auto bigger = settingsFor(1280, 720);
    bigger.colorMatrix = CaptureColorMatrix::rec601;
    const auto before = frames.completeCount();
    ASSERT_TRUE(stream->updateSettings(bigger).ok());
    const auto resized = frames.completeAfter(before);
    ASSERT_TRUE(resized);
    EXPECT_EQ(resized->width, 1280);
    EXPECT_NEAR(sample(*resized, 320, 180).y, expected(0x00FF00, CaptureColorMatrix::rec601, false).y, 2.5);
    EXPECT_FALSE(stream->updateDisplay(12345).ok());  // not a display
    stream->stop();
    EXPECT_FALSE(frames.stopReason());
}

TEST_F(X11ScreenCaptureTest, AChangeIsFetchedAtOnceOnceAFrameIntervalHasPassed) {
    // Half a second between fetches at most, so that waiting for the next
    // interval would be plain to see.
    auto settings = settingsFor(640, 360);
    settings.minimumFrameInterval = 0.5;
    Frames frames;
    auto stream = capture_->makeStream(display_, settings, frames.handler(), frames.stopHandler());
    ASSERT_TRUE(stream->start().ok());
    ASSERT_TRUE(frames.completeAfter(0));
    const auto at = [&](std::size_t i) {
        std::lock_guard guard(frames.mutex);
        return frames.completeAt.at(i);
    };

    // A while after an idle report, most of an interval before the next
    // one: the change is fetched when its damage arrives, not at that next
    // report. (The pause is longer than a quarter of an interval, so that the
    // next picture's time below does not depend on how soon this thread
    // drew after the report.)
    const int idle = frames.idleCount();
    ASSERT_TRUE(waitFor([&] { return frames.idleCount() > idle; }));
    std::this_thread::sleep_for(200ms);
    const auto drawn = std::chrono::steady_clock::now();
    fill(dpy(), 0, 0, 1280, 720, 0x00FF00);
    ASSERT_TRUE(frames.completeAfter(1));
    EXPECT_LT(at(1) - drawn, 300ms);

    // A change right after a fetch waits. The pictures' grid starts again
    // after one that came off it, as that one did: the next is due three
    // quarters of an interval (375 ms) after its fetch. The handler's times
    // come after each conversion: the bound leaves the first one's 75 ms on
    // a loaded machine.
    fill(dpy(), 0, 0, 1280, 720, 0xFF0000);
    const auto red = frames.completeAfter(2);
    ASSERT_TRUE(red);
    EXPECT_GE(at(2) - at(1), 300ms);
    EXPECT_GE(at(2) - drawn, 375ms);  // the fetch of the green came after it was drawn
    EXPECT_NEAR(sample(*red, 320, 180).y, expected(0xFF0000, CaptureColorMatrix::rec709, false).y, 2.5);
    stream->stop();
}

// However the screen changes, the stream takes no more pictures than its
// frame rate: a corner that changes all the time and, every few
// milliseconds, a change where the screen stood still (each taken as it
// comes when its interval of the grid has no picture yet) make at most one
// picture an interval of the grid. Counted over every second of the run: at
// most the rate and two (the ends of the window), where twice the rate, a
// fresh picture beside each of the grid's, would be 60.
TEST_F(X11ScreenCaptureTest, ConstantChangeNeverRaisesTheRateAboveTheFrameRate) {
    constexpr int kFps = 30;
    auto settings = settingsFor(640, 360);
    settings.minimumFrameInterval = 1.0 / kFps;
    Frames frames;
    auto stream = capture_->makeStream(display_, settings, frames.handler(), frames.stopHandler());
    ASSERT_TRUE(stream->start().ok());
    ASSERT_TRUE(frames.completeAfter(0));
    const auto began = std::chrono::steady_clock::now();
    for (int n = 1; std::chrono::steady_clock::now() < began + 2s; ++n) {
        fill(dpy(), 1150, 600, 96, 96, 0x204080 + 0x0A0602 * unsigned(n % 16));
        fill(dpy(), (n * 97) % 1100, (n * 61) % 560, 16, 16, 0x101010 * unsigned(n % 15 + 1));
        std::this_thread::sleep_for(3ms);
    }
    stream->stop();
    EXPECT_FALSE(frames.stopReason());
    std::vector<std::chrono::steady_clock::time_point> at;
    {
        std::lock_guard guard(frames.mutex);
        for (const auto& t : frames.completeAt)
            if (t >= began) at.push_back(t);
    }
    std::size_t most = 0;
    for (std::size_t i = 0; i < at.size(); ++i) {
        const auto in = std::size_t(std::lower_bound(at.begin() + i, at.end(), at[i] + 1s) - (at.begin() + i));
        most = std::max(most, in);
    }
    EXPECT_LE(most, std::size_t(kFps + 2));
    // It kept taking pictures all along (a machine busy with other work
    // takes fewer, never more).
    EXPECT_GE(at.size(), std::size_t(kFps / 2));
}

TEST_F(X11ScreenCaptureTest, OnlyChangedRowsAreFetchedYetEveryPictureIsTheWholeScreen) {
    // Each case draws, waits for the picture that shows it and compares that
    // picture with one a new stream takes of the whole screen.
    struct Case {
        const char* name;
        std::function<void()> draw;
        int x, y;  // a pixel that shows the change
        unsigned long rgb;
    };
    const Case cases[] = {
        {"one line of text", [&] { fill(dpy(), 200, 401, 600, 15, 0x202020); }, 300, 408, 0x202020},
        {"two places far apart",
         [&] {
             fill(dpy(), 10, 3, 40, 5, 0xFFFF00);
             fill(dpy(), 1200, 701, 50, 19, 0xFFFF00);
         },
         1220, 710, 0xFFFF00},
        {"the last row", [&] { fill(dpy(), 0, 719, 1280, 1, 0x00FFFF); }, 640, 719, 0x00FFFF},
        {"partly off the screen", [&] { fill(dpy(), 1250, 690, 500, 500, 0xFF00FF); }, 1270, 710, 0xFF00FF},
        {"a storm of thousands of small rectangles",
         [&] {
             GC gc = XCreateGC(dpy(), DefaultRootWindow(dpy()), 0, nullptr);
             XSetForeground(dpy(), gc, 0x336699);
             std::vector<XRectangle> rects;
             for (int i = 0; i < 4000; ++i)
                 rects.push_back({short((i * 37) % 1270), short((i * 53) % 715), 3, 2});
             XFillRectangles(dpy(), DefaultRootWindow(dpy()), gc, rects.data(), int(rects.size()));
             XFreeGC(dpy(), gc);
             XSync(dpy(), False);
         },
         (3999 * 37) % 1270 + 1, (3999 * 53) % 715, 0x336699},
    };
    for (const auto format : {CapturePixelFormat::nv12, CapturePixelFormat::bgra}) {
        SCOPED_TRACE(format == CapturePixelFormat::nv12 ? "nv12" : "bgra");
        const auto settings = settingsFor(1280, 720, format);
        // Only the last picture is kept, as the pipeline keeps it, so that
        // the converter writes its images again.
        std::mutex mutex;
        std::condition_variable arrived;
        std::shared_ptr<const CapturedImage> last;
        std::size_t count = 0;
        auto handler = [&](CaptureFrameStatus status, std::shared_ptr<const CapturedImage> image) {
            if (status != CaptureFrameStatus::complete) return;
            std::lock_guard guard(mutex);
            last = std::move(image);
            ++count;
            arrived.notify_all();
        };
        const auto after = [&](std::size_t seen) {
            std::unique_lock lock(mutex);
            arrived.wait_for(lock, 10s, [&] { return count > seen; });
            return count;
        };
        auto stream = capture_->makeStream(display_, settings, handler, nullptr);
        ASSERT_TRUE(stream->start().ok());
        std::size_t seen = after(0);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Drawn in two steps a frame apart: the images the converter
            // writes again owe both pictures' rows.
            c.draw();
            ASSERT_GT(seen = after(seen), 0u);
            fill(dpy(), c.x - 1, c.y, 3, 1, c.rgb ^ 0x010101);
            seen = after(seen);
            std::this_thread::sleep_for(100ms);  // any picture still under way
            std::shared_ptr<const CapturedImage> shown;
            {
                std::lock_guard guard(mutex);
                shown = last;
                seen = count;
            }
            const auto whole = oneFrame(settings);
            ASSERT_TRUE(shown && whole);
            EXPECT_EQ(shown->planes, whole->planes);
        }
        stream->stop();
    }
}

TEST_F(X11ScreenCaptureTest, AChangeIsConvertedOnceForEachImageThatLacksIt) {
    // Two pictures are converted into two images while the encoder holds the
    // first; the third goes into an image the encoder has let go of. Only
    // its own change is converted for it, whether the image written last is
    // still held (the other one then takes the change before from it) or
    // not, and the image is the whole screen all the same.
    const int w = DisplayWidth(dpy(), DefaultScreen(dpy())), h = DisplayHeight(dpy(), DefaultScreen(dpy()));
    const auto settings = settingsFor(w, h);
    struct Case {
        const char* name;
        bool secondHeld;  // the encoder still holds the image written last
        int rows;         // converted for the third picture
        int copied;       // and copied from the image written last
    };
    const Case cases[] = {
        {"both let go: the image written last owes only the new change", false, 18, 0},
        {"the last one held: the other copies the change before from it", true, 18, 18},
    };
    X11ScreenGrabber grabber(*x_, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureConverter converter;
        auto picture = grabber.fetch(0, 0, w, h);
        ASSERT_TRUE(picture);
        auto first = converter.convert(picture->pixels, picture->stride, w, h, settings);
        ASSERT_TRUE(first);
        // An 18-row line drawn at `top`, its rows fetched and converted.
        const auto change = [&](int left, int top, unsigned long rgb) -> std::shared_ptr<CapturedImage> {
            fill(dpy(), left, top, 300, 18, rgb + (c.secondHeld ? 1 : 0));
            const RowSpan rows[] = {{top, top + 18}};
            bool whole = false;
            picture = grabber.fetchRows(0, 0, w, h, rows, whole);
            if (!picture) return nullptr;
            return converter.convert(picture->pixels, picture->stride, w, h, settings, std::span<const RowSpan>(rows));
        };
        auto second = change(20, 100, 0x405060);
        ASSERT_TRUE(second);
        first.reset();
        if (!c.secondHeld) second.reset();
        auto third = change(500, 400, 0x605040);
        ASSERT_TRUE(third);
        EXPECT_EQ(converter.rowsConverted(), c.rows);
        EXPECT_EQ(converter.rowsCopied(), c.copied);
        CaptureConverter fresh;
        auto expected = fresh.convert(picture->pixels, picture->stride, w, h, settings);
        ASSERT_TRUE(expected);
        EXPECT_EQ(third->planes, expected->planes);
    }
}

TEST_F(X11ScreenCaptureTest, ThePointerIsDrawnWhereItIsOnlyWhenAsked) {
    fill(dpy(), 0, 0, 1280, 720, 0x808080);
    XWarpPointer(dpy(), 0, DefaultRootWindow(dpy()), 0, 0, 0, 0, 600, 300);
    XSync(dpy(), False);
    auto settings = settingsFor(1280, 720, CapturePixelFormat::bgra);
    auto differing = [](const CapturedImage& image, int x0, int y0, int x1, int y1) {
        int n = 0;
        const auto& p = image.planes[0];
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                const auto* px = &p.bytes[std::size_t(y) * p.stride + std::size_t(x) * 4];
                if (px[0] != 0x80 || px[1] != 0x80 || px[2] != 0x80) ++n;
            }
        }
        return n;
    };
    const auto hidden = oneFrame(settings);
    ASSERT_TRUE(hidden);
    EXPECT_EQ(differing(*hidden, 0, 0, 1280, 720), 0);

    settings.showsCursor = true;
    const auto shown = oneFrame(settings);
    ASSERT_TRUE(shown);
    EXPECT_GT(differing(*shown, 580, 280, 620, 320), 10);
    EXPECT_EQ(differing(*shown, 0, 0, 560, 720), 0);

    // A pointer that moves (as a device or the host's input moves it) is a
    // change, seen when it moves: the next frame shows it at its new place
    // at once, not at the end of the two-second interval (half of it is
    // the margin a busy machine gets).
    settings.minimumFrameInterval = 2.0;
    Frames frames;
    auto stream = capture_->makeStream(display_, settings, frames.handler(), frames.stopHandler());
    ASSERT_TRUE(stream->start().ok());
    ASSERT_TRUE(frames.completeAfter(0));
    const int idle = frames.idleCount();
    ASSERT_TRUE(waitFor([&] { return frames.idleCount() > idle; }));
    const auto movedAt = std::chrono::steady_clock::now();
    XTestFakeMotionEvent(dpy(), -1, 100, 100, CurrentTime);
    XSync(dpy(), False);
    const auto moved = frames.completeAfter(1);
    ASSERT_TRUE(moved);
    {
        std::lock_guard guard(frames.mutex);
        EXPECT_LT(frames.completeAt.at(1) - movedAt, 1000ms);
    }
    EXPECT_GT(differing(*moved, 80, 80, 120, 120), 10);
    EXPECT_EQ(differing(*moved, 560, 260, 640, 340), 0);
    // The place it left is the screen again, in the rows fetched anew.
    EXPECT_EQ(differing(*moved, 0, 200, 1280, 720), 0);
    stream->stop();
}

TEST_F(X11ScreenCaptureTest, AChangeWhereTheScreenStoodStillIsFreshOneWhereItKeepsChangingIsNot) {
    testing::SourceOnLoop source("x11.capture");
    const common::Status opened = source.open([&](common::IoLoop& loop) {
        return openX11PictureSource(loop, {server_->displayName()}, display_, false);
    });
    ASSERT_TRUE(opened.ok()) << opened.text();
    // The colour of a pixel of the last picture handed over.
    std::vector<std::uint32_t> last(1280 * 720);
    const auto use = [&](const CompositorPictureSource::Picture& p) {
        ASSERT_EQ(p.width, 1280);
        for (int y = 0; y < p.height; ++y)
            std::memcpy(&last[std::size_t(y) * 1280], p.pixels + std::ptrdiff_t(y) * p.stride, 1280 * 4);
    };
    const auto at = [&](int x, int y) { return last[std::size_t(y) * 1280 + std::size_t(x)] & 0xFFFFFF; };
    const auto soon = [] { return std::chrono::steady_clock::now() + 5s; };
    // Asks that take a fresh change at once and any other never (it stays
    // pending for next()).
    constexpr auto now = std::chrono::steady_clock::time_point::min();
    constexpr auto never = std::chrono::steady_clock::time_point::max();
    // Not fresh: nothing is handed over before the deadline.
    const auto stale = [&] {
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(testing::outcome(source.nextHeld(now, never, asked + 150ms, use)), "unchanged");
        EXPECT_GE(std::chrono::steady_clock::now() - asked, 150ms);
    };
    // A square in the lower right corner that changes in every picture.
    unsigned long corner = 0x204080;
    const auto tick = [&] { fill(dpy(), 1150, 600, 96, 96, corner += 0x0A0602); };
    ASSERT_EQ(testing::outcome(source.next(soon(), true, use)), "picture");
    for (int i = 0; i < 3; ++i) {
        tick();
        ASSERT_EQ(testing::outcome(source.next(soon(), false, use)), "picture");
    }

    // The corner's next change is ongoing: it waits for next().
    tick();
    stale();
    // With it pending, a change where the screen stood still, in rows of
    // the corner too, is fresh; the picture shows both.
    fill(dpy(), 100, 620, 50, 50, 0x10E010);
    ASSERT_EQ(testing::outcome(source.nextHeld(now, never, soon(), use)), "picture");
    EXPECT_EQ(at(120, 640), 0x10E010u);
    EXPECT_EQ(at(1200, 650), corner);

    // The same place again, in the picture after: ongoing now.
    fill(dpy(), 100, 620, 50, 50, 0xE01010);
    stale();
    ASSERT_EQ(testing::outcome(source.next(soon(), false, use)), "picture");
    EXPECT_EQ(at(120, 640), 0xE01010u);

    // Two pictures without the corner: its change is fresh again.
    fill(dpy(), 300, 100, 20, 20, 0x303030);
    ASSERT_EQ(testing::outcome(source.next(soon(), false, use)), "picture");
    tick();
    ASSERT_EQ(testing::outcome(source.nextHeld(now, never, soon(), use)), "picture");
    EXPECT_EQ(at(1200, 650), corner);
    tick();
    ASSERT_EQ(testing::outcome(source.next(soon(), false, use)), "picture");

    // A change a little larger than the corner's (an animation that moves
    // a little) is ongoing; a window opening over it is fresh.
    fill(dpy(), 1146, 596, 104, 104, corner += 0x0A0602);
    stale();
    ASSERT_EQ(testing::outcome(source.next(soon(), false, use)), "picture");
    fill(dpy(), 700, 300, 580, 420, 0xC0C0C0);
    ASSERT_EQ(testing::outcome(source.nextHeld(now, never, soon(), use)), "picture");
    EXPECT_EQ(at(1200, 650), 0xC0C0C0u);

    // A storm of thousands of small rectangles over the screen: fresh where
    // it touches still parts, and every rectangle is in the picture.
    GC gc = XCreateGC(dpy(), DefaultRootWindow(dpy()), 0, nullptr);
    XSetForeground(dpy(), gc, 0x336699);
    std::vector<XRectangle> rects;
    for (int i = 0; i < 4000; ++i) rects.push_back({short((i * 37) % 1270), short((i * 53) % 715), 3, 2});
    XFillRectangles(dpy(), DefaultRootWindow(dpy()), gc, rects.data(), int(rects.size()));
    XFreeGC(dpy(), gc);
    XSync(dpy(), False);
    ASSERT_EQ(testing::outcome(source.nextHeld(now, never, soon(), use)), "picture");
    for (const auto& r : rects) EXPECT_EQ(at(r.x + 1, r.y + 1), 0x336699u) << r.x << "," << r.y;
}

// The stream asks once a picture: a change that comes before its time is
// held on the source's loop until then, not handed over early.
TEST_F(X11ScreenCaptureTest, AHeldChangeIsHandedOverAtItsTimeAndNotBefore) {
    testing::SourceOnLoop source("x11.capture");
    const common::Status opened = source.open([&](common::IoLoop& loop) {
        return openX11PictureSource(loop, {server_->displayName()}, display_, false);
    });
    ASSERT_TRUE(opened.ok()) << opened.text();
    ASSERT_TRUE(source->holdsChanges());
    std::uint32_t centre = 0;
    std::uint32_t corner = 0;
    const auto use = [&](const CompositorPictureSource::Picture& p) {
        const auto at = [&](int x, int y) {
            std::uint32_t v;
            std::memcpy(&v, p.pixels + std::ptrdiff_t(y) * p.stride + x * 4, 4);
            return v & 0xFFFFFF;
        };
        centre = at(640, 360);
        corner = at(1200, 650);
    };
    using Clock = std::chrono::steady_clock;
    const auto far = [] { return Clock::now() + 5s; };
    unsigned long ticked = 0x204080;
    const auto tick = [&] { fill(dpy(), 1150, 600, 96, 96, ticked += 0x0A0602); };
    ASSERT_EQ(testing::outcome(source.next(far(), true, use)), "picture");
    for (int i = 0; i < 3; ++i) {
        tick();
        ASSERT_EQ(testing::outcome(source.next(far(), false, use)), "picture");
    }

    // Ongoing change (the corner again) waits for `from`, though a fresh
    // change could go at once.
    tick();
    auto asked = Clock::now();
    ASSERT_EQ(testing::outcome(source.nextHeld(asked, asked + 200ms, far(), use)), "picture");
    EXPECT_GE(Clock::now() - asked, 200ms);
    EXPECT_EQ(corner, ticked);

    // A fresh change (the centre, which stood still) waits for `freshFrom`
    // only, with the corner's change pending beside it.
    tick();
    fill(dpy(), 600, 340, 80, 40, 0x10E010);
    asked = Clock::now();
    ASSERT_EQ(testing::outcome(source.nextHeld(asked + 100ms, asked + 2s, far(), use)), "picture");
    EXPECT_GE(Clock::now() - asked, 100ms);
    EXPECT_LT(Clock::now() - asked, 2s);
    EXPECT_EQ(centre, 0x10E010u);
    EXPECT_EQ(corner, ticked);

    // Nothing new: unchanged at the deadline.
    asked = Clock::now();
    ASSERT_EQ(testing::outcome(source.nextHeld(asked, asked, asked + 150ms, use)), "unchanged");
    EXPECT_GE(Clock::now() - asked, 150ms);

    // A change held past the deadline is not handed over by it, and goes
    // with the next ask.
    tick();
    asked = Clock::now();
    ASSERT_EQ(testing::outcome(source.nextHeld(asked + 1s, asked + 1s, asked + 150ms, use)), "unchanged");
    EXPECT_LT(Clock::now() - asked, 1s);
    ASSERT_EQ(testing::outcome(source.next(far(), false, use)), "picture");
    EXPECT_EQ(corner, ticked);

    // A wake ends a held ask.
    tick();
    std::thread waker([&] {
        std::this_thread::sleep_for(100ms);
        source.wake();
    });
    asked = Clock::now();
    EXPECT_EQ(testing::outcome(source.nextHeld(asked + 10s, asked + 10s, asked + 20s, use)), "unchanged");
    EXPECT_LT(Clock::now() - asked, 5s);
    waker.join();
}

TEST_F(X11ScreenCaptureTest, AServerThatDiesEndsTheStreamThroughItsStopHandler) {
    Frames frames;
    auto stream = capture_->makeStream(display_, settingsFor(640, 360), frames.handler(), frames.stopHandler());
    ASSERT_TRUE(stream->start().ok());
    ASSERT_TRUE(frames.completeAfter(0));
    server_->kill();
    ASSERT_TRUE(waitFor([&] { return frames.stopReason().has_value(); }));
    EXPECT_EQ(*frames.stopReason(), "lost the connection to X display " + server_->displayName());
    stream->stop();
    EXPECT_FALSE(capture_->shareableDisplays().ok());
    EXPECT_FALSE(capture_->reachable());
}

// The source waits for damage on its loop, as long as the stream asks it
// to (here far longer than the test): a wake ends the wait at once (also
// one that came before it), and so does a server that dies meanwhile.
TEST_F(X11ScreenCaptureTest, AWaitForDamageEndsAtOnceWhenWokenOrWhenTheServerDies) {
    testing::SourceOnLoop source("x11.capture");
    const common::Status opened = source.open([&](common::IoLoop& loop) {
        return openX11PictureSource(loop, {server_->displayName()}, display_, false);
    });
    ASSERT_TRUE(opened.ok()) << opened.text();
    using Clock = std::chrono::steady_clock;
    const auto far = [] { return Clock::now() + 60s; };
    const CompositorPictureSource::Use use = [](const CompositorPictureSource::Picture&) {};
    ASSERT_EQ(testing::outcome(source.next(far(), true, use)), "picture");
    const auto next = [&] { return source.next(far(), false, use); };
    EXPECT_EQ(testing::askWhile(source, next, [&] { source.wake(); }), "unchanged");
    // An ask for a fresh change only.
    const auto fresh = [&] { return source.nextHeld(Clock::time_point::min(), Clock::time_point::max(), far(), use); };
    EXPECT_EQ(testing::askWhile(source, fresh, [&] { source.wake(); }), "unchanged");
    source.wake();
    EXPECT_EQ(testing::askWhile(source, next, [] {}), "unchanged");
    EXPECT_EQ(testing::askWhile(source, next, [&] { server_->kill(); }),
              "lost the connection to X display " + server_->displayName());
}

TEST(X11ScreenCaptureFaults, ADisplayThatDoesNotExistIsAnErrorNotAHang) {
    X11ScreenCapture capture(X11ScreenCapture::Options{":4093"});
    EXPECT_EQ(capture.shareableDisplays().status().message(), "couldn't open X display :4093");
    auto stream = capture.makeStream(1, settingsFor(640, 360), nullptr, nullptr);
    EXPECT_EQ(stream->start().message(), "couldn't open X display :4093");
    stream->stop();
}

TEST(X11ScreenCaptureVirtual, AMonitorThatGoesAwayEndsTheStream) {
    std::string why;
    auto server = XServer::start(XServer::Options{XServer::Kind::xorgDummy}, &why);
    if (!server) GTEST_SKIP() << why;
    auto opened = X11Displays::open(server->displayName());
    ASSERT_TRUE(opened.ok()) << opened.status().text();
    auto displays = *opened;
    auto virtualDisplay = displays->create({"Test"}, nullptr);
    ASSERT_TRUE(virtualDisplay);
    ASSERT_TRUE(virtualDisplay->apply({false, {{800, 600, 60}}}).ok());
    const std::uint32_t id = virtualDisplay->displayID();
    ASSERT_TRUE(waitFor([&] { return displays->currentMode(id).has_value(); }));

    X11ScreenCapture capture(X11ScreenCapture::Options{server->displayName()});
    Frames frames;
    auto stream = capture.makeStream(id, settingsFor(800, 600), frames.handler(), frames.stopHandler());
    ASSERT_TRUE(stream->start().ok());
    ASSERT_TRUE(frames.completeAfter(0));
    virtualDisplay.reset();
    ASSERT_TRUE(waitFor([&] { return frames.stopReason().has_value(); }));
    EXPECT_EQ(*frames.stopReason(), "display " + std::to_string(id) + " went away");
    stream->stop();
}

}  // namespace
}  // namespace tolvane::platform
