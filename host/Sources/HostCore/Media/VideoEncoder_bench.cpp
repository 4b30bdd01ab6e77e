// Encode time of one 1920x1080 frame of the moving test pattern (NV12), as
// the pipeline submits it: H.264 and HEVC, a P-frame each iteration, a forced
// keyframe when the argument says so. The encoder must keep up with 60 fps
// (under 16.7 ms a frame) for H.264.

#include <benchmark/benchmark.h>

#include "HostCore/Media/VideoEncoder.h"
#include "Platform/sim/SimScreenCapture.h"

namespace tolvane {
namespace {

void encodeFrame(benchmark::State& state, VideoCodec codec) {
    const bool keyframes = state.range(0) != 0;
    platform::CaptureSettings capture;
    capture.width = 1920;
    capture.height = 1080;
    std::vector<std::shared_ptr<const platform::CapturedImage>> images;
    for (int i = 0; i < 8; ++i) images.push_back(platform::SimScreenCapture::pattern(capture, std::uint64_t(i)));
    auto encoder = ffmpegVideoEncoders()({1920, 1080, 60, 20000, codec, 2});
    double t = 1;
    std::size_t i = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto out = encoder->encode(*images[i++ % images.size()], t, keyframes);
        t += 1.0 / 60;
        if (out.frame) bytes += out.frame->data.size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["bytes/frame"] = benchmark::Counter(double(bytes) / double(state.iterations()));
}

BENCHMARK_CAPTURE(encodeFrame, h264, VideoCodec::h264)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(encodeFrame, hevc, VideoCodec::hevc)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tolvane
