// The picture path over a real X server (Xorg with the dummy driver, started
// here): the session's virtual display is made as a monitor of the X screen,
// something is drawn on it, the capture pipeline with the X11 capture encodes
// it with H.264, and libavcodec decodes colours that match what was drawn. A
// still screen is not encoded again at the frame rate, and a change drawn
// after a still period comes through.

#include <gtest/gtest.h>
#include <X11/Xlib.h>
#undef Status  // Xlib's macro would rename common::Status; the same type, by name:
typedef int Status;

#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "HostCore/Media/CaptureVideoPipeline.h"
#include "HostCore/Media/VirtualDisplay.h"
#include "HostCore/Media/testing/VideoDecoder.h"
#include "Platform/linux/x11/X11Connection.h"
#include "Platform/linux/x11/X11Displays.h"
#include "Platform/linux/x11/X11ScreenCapture.h"
#include "common/testing/WaitFor.h"
#include "common/testing/XServer.h"

namespace tolvane {
namespace {

using common::testing::XServer;
using common::testing::waitFor;

struct Decoded {
    int width = 0, height = 0;
    std::vector<std::uint8_t> y, u, v;
    int yStride = 0, cStride = 0;
    int Y(int x, int yy) const { return y[std::size_t(yy) * yStride + x]; }
    int U(int x, int yy) const { return u[std::size_t(yy / 2) * cStride + x / 2]; }
    int V(int x, int yy) const { return v[std::size_t(yy / 2) * cStride + x / 2]; }
};

// Decodes the frames in order as a client reads them; the last picture.
std::optional<Decoded> decode(const std::vector<EncodedFrame>& frames) {
    testing::VideoDecoder decoder(VideoCodec::h264);
    std::optional<Decoded> last;
    for (const auto& f : frames)
        decoder.decode(f.data, [&](const testing::DecodedPicture& p) {
            Decoded d;
            d.width = p.width;
            d.height = p.height;
            d.yStride = p.strides[0];
            d.cStride = p.strides[1];
            d.y.assign(p.planes[0], p.planes[0] + std::size_t(d.yStride) * d.height);
            d.u.assign(p.planes[1], p.planes[1] + std::size_t(d.cStride) * (d.height / 2));
            d.v.assign(p.planes[2], p.planes[2] + std::size_t(d.cStride) * (d.height / 2));
            last = std::move(d);
        });
    EXPECT_EQ(decoder.errors(), 0);
    return last;
}

TEST(CaptureVideoPipelineX11, TheSessionsVirtualDisplayIsEncodedWithWhatIsDrawnOnIt) {
    std::string why;
    auto server = XServer::start(XServer::Options{XServer::Kind::xorgDummy, 1280, 720}, &why);
    if (!server) GTEST_SKIP() << why;
    auto opened = platform::X11Displays::open(server->displayName());
    ASSERT_TRUE(opened.ok()) << opened.status().text();
    auto displays = *opened;
    auto display =
        VirtualDisplay::create(*displays, *displays, 1920, 1080, 60, false, "Korvel", 10, common::systemClock(),
                               VirtualDisplayWaits{std::chrono::milliseconds(10), std::chrono::milliseconds(0)})
            .value();
    ASSERT_TRUE(display);
    const auto bounds = displays->bounds(display->displayID());
    ASSERT_EQ(bounds.width, 1920);

    // Left half red, right half blue, on the virtual display only.
    auto x = platform::X11Connection::open(server->displayName()).valueOr(nullptr);
    ASSERT_TRUE(x);
    GC gc = XCreateGC(x->display(), DefaultRootWindow(x->display()), 0, nullptr);
    XSetForeground(x->display(), gc, 0xFF0000);
    XFillRectangle(x->display(), DefaultRootWindow(x->display()), gc, int(bounds.x), 0, 960, 1080);
    XSetForeground(x->display(), gc, 0x0000FF);
    XFillRectangle(x->display(), DefaultRootWindow(x->display()), gc, int(bounds.x) + 960, 0, 960, 1080);
    XSync(x->display(), False);

    CaptureVideoPipeline::Options options;
    options.capture = std::make_shared<platform::X11ScreenCapture>(
        platform::X11ScreenCapture::Options{server->displayName()});
    options.frameBuffers = std::make_shared<common::BufferPool>();
    // Rec. 709, limited range.
    std::mutex mutex;
    std::vector<EncodedFrame> frames;
    CaptureVideoPipeline pipeline({display->displayID(), 1920, 1080, 60, 8000, VideoCodec::h264, 2}, options,
                                  {.frame = [&](EncodedFrame f) {
                                      std::lock_guard guard(mutex);
                                      frames.push_back(std::move(f));
                                  }});
    pipeline.setShowsCursor(false);
    ASSERT_TRUE(pipeline.start().ok());
    pipeline.setShowsCursor(false);
    const auto count = [&] {
        std::lock_guard guard(mutex);
        return frames.size();
    };
    ASSERT_TRUE(waitFor([&] { return count() >= 2; }));

    // The screen stands still: the X server reports no damage, and only the
    // occasional repeat is encoded.
    const auto before = count();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_LE(count() - before, std::size_t(2 / CaptureVideoPipeline::stillRepeatFirst) + 1);

    // A change is captured from its damage and encoded.
    XSetForeground(x->display(), gc, 0x00FF00);
    XFillRectangle(x->display(), DefaultRootWindow(x->display()), gc, int(bounds.x), 0, 64, 64);
    XSync(x->display(), False);
    // A still repeat already on its way may come first: wait for the frame
    // that shows the change.
    const auto changed = count();
    std::size_t decoded = changed;
    std::optional<Decoded> picture;
    const auto showsGreen = [&] {
        std::lock_guard guard(mutex);
        if (frames.size() == decoded) return false;
        decoded = frames.size();
        picture = decode(frames);
        return picture && std::abs(picture->Y(32, 32) - 173) <= 4;
    };
    EXPECT_TRUE(waitFor(showsGreen));
    pipeline.stop();
    XFreeGC(x->display(), gc);

    std::lock_guard guard(mutex);
    EXPECT_TRUE(frames.front().isKeyframe);
    ASSERT_TRUE(picture);
    // Green in Rec. 709 limited range: (173, 42, 26).
    EXPECT_NEAR(picture->Y(32, 32), 173, 4);
    EXPECT_NEAR(picture->U(32, 32), 42, 4);
    EXPECT_NEAR(picture->V(32, 32), 26, 4);
    EXPECT_EQ(picture->width, 1920);
    EXPECT_EQ(picture->height, 1080);
    // Red and blue in Rec. 709 limited range: (63, 102, 240) and (32, 240, 118).
    EXPECT_NEAR(picture->Y(480, 540), 63, 4);
    EXPECT_NEAR(picture->U(480, 540), 102, 4);
    EXPECT_NEAR(picture->V(480, 540), 240, 4);
    EXPECT_NEAR(picture->Y(1440, 540), 32, 4);
    EXPECT_NEAR(picture->U(1440, 540), 240, 4);
    EXPECT_NEAR(picture->V(1440, 540), 118, 4);

    // The session's display goes with its handle.
    const auto id = display->displayID();
    display.reset();
    EXPECT_FALSE(displays->currentMode(id));
}

}  // namespace
}  // namespace tolvane
