// One captured picture (BGRX, a desktop: text, window edges) into NV12 at
// the same size on one thread, at 1080p and 2160p. Goal: 0.4 ms at 1080p
// and 1.6 ms at 2160p or less.
//
// - swscale/point_*: libswscale as the capture used to convert (point
//   sampling; on one thread, and in slices on two), the reference; it runs
//   first at each size and the others report "vs_swscale", their time over
//   its one-thread time.
// - kernel/<isa>: the row kernels (every matrix takes the same time;
//   BT.709 limited range is shown); convert: what the host runs.
// - libyuv: libyuv's BT.601 limited range conversion, for comparison (where
//   the build found libyuv).
// - floor: reading the picture and writing the NV12 planes, nothing else:
//   what memory allows one core; "vs_floor" of the others is their time
//   over it.
// Bytes processed count the picture read and the NV12 written.

#include <benchmark/benchmark.h>

#include <immintrin.h>
#include <chrono>
#include <cstring>
#include <map>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "ColorConvert/ColorConvert.h"
#include "ColorConvert/color_convert_kernels.h"
#include "ColorConvert/testing/Pictures.h"

#ifdef TOLVANE_HAVE_LIBYUV
#include <libyuv/convert_from_argb.h>
#endif

namespace tolvane::color {
namespace {

struct Frame {
    int w, h;
    std::vector<std::uint8_t> pixels;
    // A plane at a 64-byte boundary, as libavutil allocates them.
    struct Plane {
        std::vector<std::uint8_t> held;
        std::size_t bytes;
        explicit Plane(std::size_t bytes) : held(bytes + 64), bytes(bytes) {}
        std::uint8_t* data() {
            const auto at = reinterpret_cast<std::uintptr_t>(held.data());
            return held.data() + ((64 - at % 64) % 64);
        }
        std::size_t size() const { return bytes; }
    };
    Plane y, uv;
    Frame(int w, int h)
        : w(w),
          h(h),
          pixels(testing::picture(testing::Scene::desktop, w, h, w * 4, PixelFormat::bgrx, 1)),
          y(std::size_t(w) * h),
          uv(std::size_t(w) * h / 2) {}
    Source source() const { return {pixels.data(), w * 4, w, h, PixelFormat::bgrx}; }
    Target target() {
        Target t;
        t.layout = Layout::nv12;
        t.planes[0] = y.data();
        t.planes[1] = uv.data();
        t.strides[0] = t.strides[1] = w;
        return t;
    }
};

// Seconds per frame of libswscale on one thread and of the memory floor,
// by width.
std::map<int, double>& swscaleTime() {
    static std::map<int, double> times;
    return times;
}
std::map<int, double>& floorTime() {
    static std::map<int, double> times;
    return times;
}

void finish(benchmark::State& state, const Frame& f, double seconds) {
    state.SetBytesProcessed(std::int64_t(state.iterations()) *
                            (std::int64_t(f.w) * f.h * 4 + std::int64_t(f.w) * f.h * 3 / 2));
    state.counters["ms"] = seconds * 1000;
    auto it = swscaleTime().find(f.w);
    if (it != swscaleTime().end() && it->second > 0) state.counters["vs_swscale"] = seconds / it->second;
    it = floorTime().find(f.w);
    if (it != floorTime().end() && it->second > 0) state.counters["vs_floor"] = seconds / it->second;
}

template <typename Fn>
void run(benchmark::State& state, Frame& f, Fn&& convertOnce) {
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        convertOnce();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::ClobberMemory();
    }
    finish(state, f, total / double(std::max<std::int64_t>(state.iterations(), 1)));
}

void swscale(benchmark::State& state, int threads) {
    Frame f(int(state.range(0)), int(state.range(1)));
    SwsContext* sws = sws_alloc_context();
    av_opt_set_int(sws, "srcw", f.w, 0);
    av_opt_set_int(sws, "srch", f.h, 0);
    av_opt_set_int(sws, "dstw", f.w, 0);
    av_opt_set_int(sws, "dsth", f.h, 0);
    av_opt_set_pixel_fmt(sws, "src_format", AV_PIX_FMT_BGR0, 0);
    av_opt_set_pixel_fmt(sws, "dst_format", AV_PIX_FMT_NV12, 0);
    av_opt_set_int(sws, "sws_flags", SWS_POINT, 0);
    av_opt_set_int(sws, "threads", threads, 0);
    if (sws_init_context(sws, nullptr, nullptr) < 0) {
        state.SkipWithError("libswscale refused the context");
        sws_freeContext(sws);
        return;
    }
    sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_DEFAULT), 1, sws_getCoefficients(SWS_CS_ITU709), 0, 0,
                             1 << 16, 1 << 16);
    AVFrame* in = av_frame_alloc();
    AVFrame* out = av_frame_alloc();
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (threads <= 1) {
            const std::uint8_t* src[4] = {f.pixels.data(), nullptr, nullptr, nullptr};
            const int srcStride[4] = {f.w * 4, 0, 0, 0};
            std::uint8_t* dst[4] = {f.y.data(), f.uv.data(), nullptr, nullptr};
            const int dstStride[4] = {f.w, f.w, 0, 0};
            sws_scale(sws, src, srcStride, 0, f.h, dst, dstStride);
        } else {
            // Slices on libswscale's threads go through its frame calls.
            in->format = AV_PIX_FMT_BGR0;
            in->width = out->width = f.w;
            in->height = out->height = f.h;
            out->format = AV_PIX_FMT_NV12;
            in->data[0] = f.pixels.data();
            in->linesize[0] = f.w * 4;
            in->buf[0] = av_buffer_create(
                f.pixels.data(), f.pixels.size(), [](void*, std::uint8_t*) {}, nullptr, 0);
            out->data[0] = f.y.data();
            out->data[1] = f.uv.data();
            out->linesize[0] = out->linesize[1] = f.w;
            out->buf[0] = av_buffer_create(
                f.y.data(), f.y.size(), [](void*, std::uint8_t*) {}, nullptr, 0);
            out->buf[1] = av_buffer_create(
                f.uv.data(), f.uv.size(), [](void*, std::uint8_t*) {}, nullptr, 0);
            sws_scale_frame(sws, out, in);
            av_frame_unref(in);
            av_frame_unref(out);
        }
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    av_frame_free(&in);
    av_frame_free(&out);
    sws_freeContext(sws);
    const double perFrame = total / double(std::max<std::int64_t>(state.iterations(), 1));
    if (threads <= 1) swscaleTime()[f.w] = perFrame;
    finish(state, f, perFrame);
}

void kernelPath(benchmark::State& state, Isa isa) {
    if (!supported(isa)) {
        state.SkipWithError("not supported on this processor");
        return;
    }
    Frame f(int(state.range(0)), int(state.range(1)));
    run(state, f, [&] { convertWith(isa, f.source(), f.target(), Matrix::bt709, Range::limited); });
}

// Every byte of `bytes`, read 128 at a time.
__attribute__((target("avx2"))) std::uint64_t readAll(const std::uint8_t* bytes, std::size_t size) {
    __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
    std::size_t i = 0;
    for (; i + 128 <= size; i += 128) {
        a = _mm256_or_si256(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i)));
        b = _mm256_or_si256(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i + 32)));
        c = _mm256_or_si256(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i + 64)));
        d = _mm256_or_si256(d, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i + 96)));
    }
    const __m256i all = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
    std::uint64_t out = std::uint64_t(_mm256_extract_epi64(all, 0) | _mm256_extract_epi64(all, 3));
    for (; i < size; ++i) out |= bytes[i];
    return out;
}

void memoryFloor(benchmark::State& state) {
    if (!supported(Isa::avx2)) {
        state.SkipWithError("the floor is read with AVX2");
        return;
    }
    Frame f(int(state.range(0)), int(state.range(1)));
    std::uint64_t seen = 0;
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::uint64_t acc = readAll(f.pixels.data(), f.pixels.size());
        std::memset(f.y.data(), int(acc & 1), f.y.size());
        std::memset(f.uv.data(), int(acc & 1), f.uv.size());
        seen += acc;
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(seen);
    const double perFrame = total / double(std::max<std::int64_t>(state.iterations(), 1));
    floorTime()[f.w] = perFrame;
    finish(state, f, perFrame);
}

#ifdef TOLVANE_HAVE_LIBYUV
void libyuvPath(benchmark::State& state) {
    Frame f(int(state.range(0)), int(state.range(1)));
    run(state, f, [&] { libyuv::ARGBToNV12(f.pixels.data(), f.w * 4, f.y.data(), f.w, f.uv.data(), f.w, f.w, f.h); });
}
#endif

void hostPath(benchmark::State& state) {
    Frame f(int(state.range(0)), int(state.range(1)));
    run(state, f, [&] { convert(f.source(), f.target(), Matrix::bt709, Range::limited); });
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(memoryFloor)->Name("floor")->Apply(sizes);
BENCHMARK_CAPTURE(swscale, point_1_thread, 1)->Apply(sizes);
BENCHMARK_CAPTURE(swscale, point_2_threads, 2)->Apply(sizes);
BENCHMARK_CAPTURE(kernelPath, avx2, Isa::avx2)->Name("kernel/avx2")->Apply(sizes);
BENCHMARK_CAPTURE(kernelPath, ssse3, Isa::ssse3)->Name("kernel/ssse3")->Apply(sizes);
BENCHMARK_CAPTURE(kernelPath, scalar, Isa::scalar)->Name("kernel/scalar")->Apply(sizes);
#ifdef TOLVANE_HAVE_LIBYUV
BENCHMARK(libyuvPath)->Name("libyuv")->Apply(sizes);
#endif
BENCHMARK(hostPath)->Name("convert")->Apply(sizes);

}  // namespace
}  // namespace tolvane::color
