// The host's whole path for one 1920x1080 frame against a real X server (a
// private Xvfb), as a session runs it: the screen changes, the picture is
// fetched through shared memory and converted to NV12, encoded with H.264,
// cut into packets with parity, sealed, and each packet handed to a UDP
// socket (to a local receiver). Goal: a median well inside one 60 Hz frame
// interval (8 ms or less). The median and the 95th percentile of the
// iterations are reported as counters (ms); drawing the change on the X
// server is not counted.
//
// Two screens: "flat", one colour with a square walking across it (little
// to encode), and "desktop", the desktop clip (text scrolling in a panel, a
// window gliding over gradients; testing/DesktopClip) put on the screen
// frame by frame.

#include <benchmark/benchmark.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status  // Xlib's macro would rename common::Status; the same type, by name:
typedef int Status;
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "HostCore/Media/VideoEncoder.h"
#include "HostCore/Media/VideoPacketizer.h"
#include "HostCore/Media/testing/DesktopClip.h"
#include "Platform/linux/x11/X11Connection.h"
#include "Platform/linux/x11/X11ScreenCapture.h"
#include "Platform/linux/shared/CaptureConverter.h"
#include "common/testing/XServer.h"

namespace tolvane {
namespace {

using common::testing::XServer;

struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

enum class Screen { flat, desktop };

// Frames of the desktop clip as 32-bit pixels for the X server.
class DesktopPixels {
public:
    DesktopPixels(int w, int h) : clip_(w, h), pixels_(std::size_t(w) * std::size_t(h) * 4) {
        sws_ = sws_getContext(w, h, AV_PIX_FMT_NV12, w, h, AV_PIX_FMT_BGR0, SWS_POINT, nullptr, nullptr, nullptr);
        sws_setColorspaceDetails(sws_, sws_getCoefficients(SWS_CS_ITU709), 0, sws_getCoefficients(SWS_CS_DEFAULT),
                                 1, 0, 1 << 16, 1 << 16);
    }
    ~DesktopPixels() { sws_freeContext(sws_); }
    // Frame `index`, four bytes a pixel, rows without padding.
    char* frame(int index) {
        clip_.draw(index, image_);
        const std::uint8_t* src[4] = {image_.planes[0].bytes.data(), image_.planes[1].bytes.data(), nullptr, nullptr};
        const int srcStride[4] = {image_.planes[0].stride, image_.planes[1].stride, 0, 0};
        std::uint8_t* dst[4] = {pixels_.data(), nullptr, nullptr, nullptr};
        const int dstStride[4] = {clip_.width() * 4, 0, 0, 0};
        sws_scale(sws_, src, srcStride, 0, clip_.height(), dst, dstStride);
        return reinterpret_cast<char*>(pixels_.data());
    }

private:
    testing::DesktopClip clip_;
    platform::CapturedImage image_;
    std::vector<std::uint8_t> pixels_;
    SwsContext* sws_ = nullptr;
};

void framePath(benchmark::State& state, Screen screen) {
    constexpr int w = 1920, h = 1080;
    std::string why;
    auto server = XServer::start(XServer::Options{XServer::Kind::xvfb, w, h}, &why);
    if (!server) {
        state.SkipWithError(why.c_str());
        return;
    }
    auto opened = platform::X11Connection::open(server->displayName());
    if (!opened.ok()) {
        state.SkipWithError(opened.status().text().c_str());
        return;
    }
    auto x = std::move(*opened);
    _XDisplay* dpy = x->display();
    GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
    XSetForeground(dpy, gc, 0x2050A0);
    XFillRectangle(dpy, DefaultRootWindow(dpy), gc, 0, 0, w, h);

    // The receiver, and the sender connected to it.
    Socket receiver, sender;
    receiver.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(receiver.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(receiver.fd, reinterpret_cast<sockaddr*>(&addr), &len);
    sender.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ::connect(sender.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);

    platform::X11ScreenGrabber grabber(*x, true);
    platform::CaptureConverter converter;
    platform::CaptureSettings settings;
    settings.width = w;
    settings.height = h;
    settings.colorMatrix = platform::CaptureColorMatrix::rec709;
    common::BufferPool buffers;
    auto encoder = softwareVideoEncoders()({w, h, 60, 20000, VideoCodec::h264, 2}, buffers).value();
    const common::Bytes key(16, 0x5A);
    VideoPacketizer packetizer(1392, 2, 20, common::ByteView(key), buffers);

    std::optional<DesktopPixels> desktop;
    XImage* shown = nullptr;
    if (screen == Screen::desktop) {
        desktop.emplace(w, h);
        shown = XCreateImage(dpy, DefaultVisual(dpy, DefaultScreen(dpy)), DefaultDepth(dpy, DefaultScreen(dpy)),
                             ZPixmap, 0, desktop->frame(0), w, h, 32, w * 4);
    }

    std::vector<double> times;
    double t = 1;
    int step = 0;
    std::size_t bytes = 0, packets = 0;
    char drain[2048];
    // The first frames make the encoder's and the packetiser's state; they
    // are not measured.
    bool warm = false;
    // The screen changes: a square that walks across it, or the clip's next frame.
    auto change = [&] {
        if (shown) {
            shown->data = desktop->frame(step);
            XPutImage(dpy, DefaultRootWindow(dpy), gc, shown, 0, 0, 0, 0, w, h);
        } else {
            XSetForeground(dpy, gc, 0xF0C020 + step);
            XFillRectangle(dpy, DefaultRootWindow(dpy), gc, (step * 24) % (w - 200), (step * 13) % (h - 200), 200,
                           200);
        }
        XSync(dpy, False);
        ++step;
    };
    auto one = [&] {
        const auto start = std::chrono::steady_clock::now();
        auto picture = grabber.fetch(0, 0, w, h);
        auto image = converter.convert(picture->pixels, picture->stride, w, h, settings);
        auto out = encoder->encode(*image, t, step == 1);
        t += 1.0 / 60;
        if (out.frame) {
            EncodedFrame frame;
            frame.data = std::move(out.frame->data);
            frame.isKeyframe = out.frame->isKeyframe;
            frame.timestamp90k = std::uint32_t(t * 90000);
            frame.captureTime = t;
            const auto& sent = packetizer.packetize(frame);
            for (std::size_t i = 0; i < sent.size(); ++i) ::send(sender.fd, sent[i].data(), sent[i].size(), 0);
            ++packetizer.frameIndex;
            bytes += frame.data.size();
            packets += sent.size();
        }
        if (warm)
            times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    };
    for (int i = 0; i < 10; ++i) {
        change();
        one();
    }
    bytes = packets = 0;
    warm = true;
    for (auto _ : state) {
        state.PauseTiming();
        change();
        state.ResumeTiming();
        one();
        state.PauseTiming();
        while (::recv(receiver.fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
        }
        state.ResumeTiming();
    }
    if (shown) {
        shown->data = nullptr;  // the clip's pixels, not Xlib's to free
        XDestroyImage(shown);
    }
    XFreeGC(dpy, gc);
    std::sort(times.begin(), times.end());
    if (!times.empty()) {
        state.counters["median_ms"] = times[times.size() / 2];
        state.counters["p95_ms"] = times[std::min(times.size() - 1, times.size() * 95 / 100)];
    }
    state.counters["bytes/frame"] = double(bytes) / double(std::max<std::size_t>(1, state.iterations()));
    state.counters["packets/frame"] = double(packets) / double(std::max<std::size_t>(1, state.iterations()));
}

BENCHMARK_CAPTURE(framePath, flat, Screen::flat)
    ->Name("framePath/x11_capture_h264_packetise_seal_send_1080p/flat")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK_CAPTURE(framePath, desktop, Screen::desktop)
    ->Name("framePath/x11_capture_h264_packetise_seal_send_1080p/desktop")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);

}  // namespace
}  // namespace tolvane
