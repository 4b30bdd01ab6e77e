// Whole-frame packetising (shards, parity, optional sealing) of a 256 KB
// keyframe at packet size 1392. Throughput counts the frame's bytes.

#include <benchmark/benchmark.h>

#include <atomic>
#include <random>

#include "HostCore/Media/VideoPacketizer.h"
#include "common/testing/AllocationCounter.h"

// Every allocation of the process is counted, to show that packetising a
// frame allocates nothing once its buffers exist.

namespace tolvane {
namespace {

EncodedFrame keyframe() {
    EncodedFrame f;
    f.data.resize(256 * 1024);
    std::mt19937 rng(1);
    for (auto& b : f.data) b = std::uint8_t(rng());
    f.isKeyframe = true;
    return f;
}

enum class Mode { plain, sealedOneCore, sealedParallel };

void packetize(benchmark::State& state, Mode mode) {
    const common::Bytes key(16, 0x5A);
    std::optional<common::ByteView> k;
    if (mode != Mode::plain) k = common::ByteView(key);
    VideoPacketizer p(1392, 2, 20, k, common::systemClock(), mode == Mode::sealedParallel ? &common::globalPool() : nullptr);
    EncodedFrame frame = keyframe();
    frame.captureTime = mediaTime(common::systemClock());
    std::size_t packets = 0;
    p.packetize(frame);  // buffers, coders and contexts are made once
    const std::int64_t before = common::testing::allocationCount();
    for (auto _ : state) {
        const auto& out = p.packetize(frame);
        packets = out.size();
        benchmark::DoNotOptimize(out[out.size() - 1].data());
        ++p.frameIndex;
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(frame.data.size()));
    state.counters["packets"] = double(packets);
    state.counters["allocs/frame"] = double(common::testing::allocationCount() - before) / double(state.iterations());
}

BENCHMARK_CAPTURE(packetize, keyframe_256KB_plain, Mode::plain)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(packetize, keyframe_256KB_sealed_one_core, Mode::sealedOneCore)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(packetize, keyframe_256KB_sealed_parallel, Mode::sealedParallel)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace tolvane
