// Capture plus conversion of one screen frame against a real X server (a
// private Xvfb): fetching the picture through shared memory and turning it
// into NV12 (Rec. 709, limited range unless named full) at its own size
// (ColorConvert's row kernels, on the calling thread), at 1920x1080 and
// 3840x2160; and the conversion alone. Goal for the conversion: 0.4 ms a
// 1080p frame, 1.6 ms a 2160p one (ColorConvert_bench compares it with
// libswscale and the memory floor). The CPU column is the whole process's.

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

void captureAndConvert(benchmark::State& state, int w, int h, bool fetch, bool full = false) {
    std::string why;
    auto server = XServer::start(XServer::Options{XServer::Kind::xvfb, w, h}, &why);
    if (!server) {
        state.SkipWithError(why.c_str());
        return;
    }
    auto x = X11Connection::open(server->displayName(), &why);
    if (!x) {
        state.SkipWithError(why.c_str());
        return;
    }
    paint(x->display(), w, h);
    X11ScreenGrabber grabber(*x, true);
    CaptureConverter converter;
    const auto settings = nv12(w, h, full);
    auto picture = grabber.fetch(0, 0, w, h);
    if (!picture) {
        state.SkipWithError("no picture from the X server");
        return;
    }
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

}  // namespace
}  // namespace tolvane::platform
