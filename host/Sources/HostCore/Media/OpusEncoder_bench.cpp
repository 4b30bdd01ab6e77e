// Encoding one frame of stereo sound at 96 kbit/s, for each frame length the
// session uses. The sound path must keep up in real time with room to spare:
// a 5 ms frame has to encode in well under 5 ms.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "HostCore/Media/OpusEncoder.h"

namespace tolvane {
namespace {

void opusEncodeFrame(benchmark::State& state) {
    const int frameSamples = static_cast<int>(state.range(0));
    OpusEncoder encoder(48000, 2, frameSamples, 96000);
    std::vector<float> frame(2 * static_cast<std::size_t>(frameSamples));
    for (int j = 0; j < frameSamples; ++j) {
        frame[2 * j] = 0.25f * std::sin(2 * 3.14159265f * 440.0f * float(j) / 48000.0f);
        frame[2 * j + 1] = 0.25f * std::sin(2 * 3.14159265f * 660.0f * float(j) / 48000.0f);
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto packet = encoder.encode(frame);
        bytes += packet ? packet->size() : 0;
        benchmark::DoNotOptimize(packet);
    }
    state.counters["frame_ms"] = frameSamples / 48.0;
    state.counters["packet_bytes"] = benchmark::Counter(double(bytes), benchmark::Counter::kAvgIterations);
}

BENCHMARK(opusEncodeFrame)->Arg(240)->Arg(480)->Arg(960)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolvane
