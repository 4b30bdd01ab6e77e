// The real-time render path: the output unit's render callback taking 512
// frames from the ring (with the pump's push of those frames in the same
// iteration), and the zero-filling path of an empty ring. Every allocation
// of the process is counted; the render path must make none.

#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "PipeSource/PipeSourceWriter.h"
#include "Platform/sim/SimSoundServer.h"
#include "common/testing/AllocationCounter.h"


namespace vxl {
namespace {

void BM_RenderCallback(benchmark::State& state, bool withAudio) {
    auto hal = std::make_shared<tolvane::platform::SimSoundServer>();
    const auto device = hal->addDevice(std::string(microphoneSourceName));
    auto ring = std::make_shared<SPSCRing>(12000, 2);
    auto counters = std::make_shared<Counters>();
    auto expectAudio = std::make_shared<AtomicU64>(1);
    PipeSourceWriter sink(hal, device, ring, counters, expectAudio);
    constexpr std::uint32_t frames = 512;
    std::vector<float> produced(2 * frames, 0.25f), deviceBuffer(2 * frames);
    SoundServer::Buffer buffer{2, std::uint32_t(deviceBuffer.size() * sizeof(float)), deviceBuffer.data()};
    SoundServer::BufferList list{1, &buffer};
    const std::int64_t before = common::testing::allocationCount();
    for (auto _ : state) {
        if (withAudio) ring->push(produced.data(), int(frames));
        std::uint32_t flags = 0;
        PipeSourceWriter::render(&sink, &flags, 0, 0, frames, &list);
        benchmark::DoNotOptimize(deviceBuffer.data());
    }
    state.counters["allocs/iter"] =
        benchmark::Counter(double(common::testing::allocationCount() - before), benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK_CAPTURE(BM_RenderCallback, push_and_render_512, true);
BENCHMARK_CAPTURE(BM_RenderCallback, underrun_zero_fill_512, false);

}  // namespace
}  // namespace vxl
