// Capture plus conversion of one screen frame against a real X server (a
// private Xvfb): fetching the picture through shared memory and turning it
// into NV12 (Rec. 709, limited range unless named full) at its own size
// (ColorConvert's row kernels, on the calling thread), at 1920x1080 and
// 3840x2160; and the conversion alone. Goal for the conversion: 0.4 ms a
// 1080p frame, 1.6 ms a 2160p one (ColorConvert_bench compares it with
// libswscale and the memory floor). The CPU column is the whole process's.
// line_*: a change of one terminal line (18 rows of text width) as the
// capture handles it: only its rows fetched and converted into the image
// converted before. Goal: 0.15 ms at 1080p.

#include <benchmark/benchmark.h>
#include <X11/Xlib.h>
#undef Status  // Xlib's macro would rename common::Status; the same type, by name:
typedef int Status;

#include "Platform/linux/x11/X11Connection.h"
#include "Platform/linux/x11/X11ScreenCapture.h"
#include "Platform/linux/shared/CaptureConverter.h"
#include "common/testing/XServer.h"

namespace tolvane::platform {
namespace {

using common::testing::XServer;

// Coloured bands and squares, so the converter has edges to work on.
void paint(_XDisplay* dpy, int w, int h) {
    GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
    const unsigned long colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0x808080, 0x123456, 0xFEDCBA};
    for (int i = 0; i < 7; ++i) {
        XSetForeground(dpy, gc, colours[i]);
        XFillRectangle(dpy, DefaultRootWindow(dpy), gc, i * w / 7, 0, unsigned(w / 7 + 1), unsigned(h));
        XSetForeground(dpy, gc, colours[(i + 3) % 7]);
        XFillRectangle(dpy, DefaultRootWindow(dpy), gc, i * w / 7 + 20, h / 3, 64, 64);
    }
    XFreeGC(dpy, gc);
    XSync(dpy, False);
}

CaptureSettings nv12(int w, int h, bool full) {
    CaptureSettings s;
    s.width = w;
    s.height = h;
    s.colorMatrix = CaptureColorMatrix::rec709;
    s.fullRange = full;
    return s;
}

// A private Xvfb of the given size with the bands painted, a grabber on it
// and its first picture; nothing (and the benchmark skipped) when it cannot.
struct PaintedScreen {
    std::unique_ptr<XServer> server;
    std::unique_ptr<X11Connection> x;
    std::unique_ptr<X11ScreenGrabber> grabber;
    std::optional<X11ScreenGrabber::Picture> picture;

    static std::unique_ptr<PaintedScreen> open(benchmark::State& state, int w, int h) {
        auto screen = std::make_unique<PaintedScreen>();
        std::string why;
        screen->server = XServer::start(XServer::Options{XServer::Kind::xvfb, w, h}, &why);
        if (screen->server) {
            auto opened = X11Connection::open(screen->server->displayName());
            if (opened.ok()) screen->x = std::move(*opened);
            else why = opened.status().text();
        }
        if (!screen->x) {
            state.SkipWithError(why.c_str());
            return nullptr;
        }
        paint(screen->x->display(), w, h);
        screen->grabber = std::make_unique<X11ScreenGrabber>(*screen->x, true);
        screen->picture = screen->grabber->fetch(0, 0, w, h);
        if (!screen->picture) {
            state.SkipWithError("no picture from the X server");
            return nullptr;
        }
        return screen;
    }
};

void captureAndConvert(benchmark::State& state, int w, int h, bool fetch, bool full = false) {
    auto screen = PaintedScreen::open(state, w, h);
    if (!screen) return;
    auto& grabber = *screen->grabber;
    auto& picture = screen->picture;
    CaptureConverter converter;
    const auto settings = nv12(w, h, full);
    for (auto _ : state) {
        if (fetch) picture = grabber.fetch(0, 0, w, h);
        auto image = converter.convert(picture->pixels, picture->stride, w, h, settings);
        benchmark::DoNotOptimize(image);
    }
    state.counters["shm"] = grabber.sharedMemory() ? 1 : 0;
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(captureAndConvert, capture_convert_1080p, 1920, 1080, true)
    ->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_CAPTURE(captureAndConvert, capture_convert_2160p, 3840, 2160, true)
    ->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_CAPTURE(captureAndConvert, convert_only_1080p, 1920, 1080, false)
    ->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_CAPTURE(captureAndConvert, convert_only_1080p_full, 1920, 1080, false, true)
    ->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_CAPTURE(captureAndConvert, convert_only_2160p, 3840, 2160, false)
    ->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// One line of text changes between iterations (drawn untimed, at rows that
// move down the screen); the rows it covers are fetched and converted.
void captureAndConvertLine(benchmark::State& state, int w, int h) {
    auto screen = PaintedScreen::open(state, w, h);
    if (!screen) return;
    auto* x = screen->x.get();
    auto& grabber = *screen->grabber;
    auto& picture = screen->picture;
    CaptureConverter converter;
    const auto settings = nv12(w, h, false);
    // The image the encoder would hold keeps the converter on two images.
    std::shared_ptr<CapturedImage> held = converter.convert(picture->pixels, picture->stride, w, h, settings);
    // Both images made (untimed), as after a stream's first two pictures.
    held = converter.convert(picture->pixels, picture->stride, w, h, settings, std::span<const RowSpan>());
    GC gc = XCreateGC(x->display(), DefaultRootWindow(x->display()), 0, nullptr);
    const int lineHeight = 18;
    int line = 0;
    long long rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const int top = 40 + (line++ * lineHeight) % (h - 80);
        XSetForeground(x->display(), gc, 0x101010 * unsigned(1 + line % 14));
        XFillRectangle(x->display(), DefaultRootWindow(x->display()), gc, 8, top, unsigned(w * 2 / 3), unsigned(lineHeight));
        XSync(x->display(), False);
        const RowSpan changed[] = {{top, top + lineHeight}};
        state.ResumeTiming();
        bool whole = false;
        picture = grabber.fetchRows(0, 0, w, h, changed, whole);
        auto image = converter.convert(picture->pixels, picture->stride, w, h, settings,
                                       std::span<const RowSpan>(changed));
        rows += converter.rowsConverted();
        held = std::move(image);
    }
    XFreeGC(x->display(), gc);
    state.counters["rows_converted"] = double(rows) / double(std::max<long long>(state.iterations(), 1));
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(captureAndConvertLine, line_1080p, 1920, 1080)
    ->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_CAPTURE(captureAndConvertLine, line_2160p, 3840, 2160)
    ->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
}  // namespace tolvane::platform
