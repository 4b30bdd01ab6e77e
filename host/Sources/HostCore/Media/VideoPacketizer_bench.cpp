// Whole-frame packetising (shards, parity, optional sealing) of frames from
// 64 KB to 2 MB (a 4K keyframe) at packet size 1392, sealed on one core and
// on the pool with the split the cipher chooses for the frame's size and
// the machine's processors ("threads"; 1 means the pool path seals on the
// calling thread alone, so it cannot be slower). Throughput counts the
// frame's bytes.

#include <benchmark/benchmark.h>

#include <atomic>
#include <random>

#include "HostCore/Media/VideoPacketizer.h"
#include "common/Thread.h"
#include "common/testing/AllocationCounter.h"

// Every allocation of the process is counted, to show that packetising a
// frame allocates nothing once its buffers exist.

namespace tolvane {
namespace {

EncodedFrame keyframe(std::size_t bytes) {
    EncodedFrame f;
    f.data.resize(bytes);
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
    common::BufferPool buffers;
    VideoPacketizer p(1392, 2, 20, k, buffers, common::systemClock(),
                      mode == Mode::sealedParallel ? &common::globalPool() : nullptr);
    EncodedFrame frame = keyframe(std::size_t(state.range(0)) * 1024);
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
    state.counters["threads"] =
        mode == Mode::sealedParallel ? double(VideoCipher::splitFor(packets, 1408 + 0, common::usableCores())) : 1.0;
    state.counters["allocs/frame"] = double(common::testing::allocationCount() - before) / double(state.iterations());
}

BENCHMARK_CAPTURE(packetize, plain, Mode::plain)->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(packetize, sealed_one_core, Mode::sealedOneCore)
    ->Arg(64)->Arg(256)->Arg(1024)->Arg(2048)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(packetize, sealed_parallel, Mode::sealedParallel)
    ->Arg(64)->Arg(256)->Arg(1024)->Arg(2048)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace tolvane
