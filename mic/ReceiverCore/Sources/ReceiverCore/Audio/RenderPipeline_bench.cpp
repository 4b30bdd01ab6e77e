// The microphone's audio path off the real-time thread: the 10 ms pump tick,
// the resampler, the jitter buffer and the network queue's work per audio
// datagram (open, convert, insert). Every allocation of the process is
// counted: once built, none of these may allocate (opening a datagram
// allocates its payload, the one allocation per datagram).

#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "ReceiverCore/Audio/RenderPipeline.h"
#include "VXLProtocol/Opener.h"
#include "VXLProtocol/Sealer.h"
#include "common/testing/AllocationCounter.h"


namespace vxl {
namespace {

std::vector<std::int16_t> tone(int frame) {
    std::vector<std::int16_t> s(480);
    for (int i = 0; i < 480; ++i) s[std::size_t(i)] = std::int16_t((frame * 480 + i) * 37 % 20000 - 10000);
    return s;
}

void reportAllocations(benchmark::State& state, std::int64_t before) {
    state.counters["allocs/iter"] =
        benchmark::Counter(double(common::testing::allocationCount() - before), benchmark::Counter::kAvgIterations);
}

// One steady-state period: a frame arrives, the pump ticks, the device takes
// 480 frames. The tick dominates.
void BM_PumpPeriod(benchmark::State& state) {
    auto jitter = std::make_shared<JitterBuffer>();
    auto counters = std::make_shared<Counters>();
    RenderPipeline pipeline(jitter, counters, true);
    std::vector<float> device(2 * 480);
    std::vector<std::vector<std::int16_t>> frames;
    for (int f = 0; f < 64; ++f) frames.push_back(tone(f));
    std::uint64_t sequence = 1;
    for (int i = 0; i < 8; ++i, ++sequence) jitter->insert(sequence, frames[sequence % 64]);
    pipeline.beginSession();
    pipeline.expectAudio().setValue(1);
    for (int i = 0; i < 50; ++i, ++sequence) {  // past priming
        jitter->insert(sequence, frames[sequence % 64]);
        pipeline.tick();
        pipeline.ring().pop(device.data(), 480);
    }
    const std::int64_t before = common::testing::allocationCount();
    for (auto _ : state) {
        jitter->insert(sequence, frames[sequence % 64]);
        ++sequence;
        pipeline.tick();
        benchmark::DoNotOptimize(pipeline.ring().pop(device.data(), 480));
    }
    reportAllocations(state, before);
    state.SetItemsProcessed(state.iterations() * 480);
}
BENCHMARK(BM_PumpPeriod);

void BM_Resampler(benchmark::State& state, double ratio) {
    Resampler r;
    std::vector<float> in(640), out(640);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = float(i % 100) / 100.0f;
    const std::int64_t before = common::testing::allocationCount();
    for (auto _ : state) {
        const int n = r.inputNeeded(480, ratio);
        r.process(in.data(), n, out.data(), 480, ratio);
        benchmark::DoNotOptimize(out.data());
    }
    reportAllocations(state, before);
    state.SetItemsProcessed(state.iterations() * 480);
}
BENCHMARK_CAPTURE(BM_Resampler, ratio_1_0, 1.0);
BENCHMARK_CAPTURE(BM_Resampler, ratio_1_001, 1.001);

// The network queue's work per audio datagram: open (AES-256-GCM and the
// replay window), convert 480 samples, insert into the jitter buffer.
void BM_OpenConvertInsert(benchmark::State& state) {
    const common::Bytes key(32, 0x42), prefix{1, 2, 3, 4};
    constexpr std::size_t batch = 1000;
    std::vector<common::Bytes> datagrams;
    {
        Sealer sealer(key, prefix, 7, 1);
        const common::Bytes pcm(960, 0x11);
        for (std::size_t i = 0; i < batch; ++i) datagrams.push_back(sealer.sealAudio(i, pcm, false));
    }
    auto opener = std::make_unique<Opener>(key, prefix, 7);
    JitterBuffer jitter;
    std::array<std::int16_t, 480> samples{};
    std::size_t next = 0;
    std::uint64_t allocs = 0;
    for (auto _ : state) {
        if (next == batch) {  // the batch's sequences are used up: a fresh window
            state.PauseTiming();
            opener = std::make_unique<Opener>(key, prefix, 7);
            jitter.flush();
            next = 0;
            state.ResumeTiming();
        }
        const std::int64_t before = common::testing::allocationCount();
        const OpenResult r = opener->open(datagrams[next++]);
        const auto& payload = r.message()->payload;
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = std::int16_t(common::loadLE16(&payload[2 * i]));
        benchmark::DoNotOptimize(jitter.insert(r.message()->sequence, samples));
        allocs += std::uint64_t(common::testing::allocationCount() - before);
    }
    state.counters["allocs/iter"] = benchmark::Counter(double(allocs), benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(state.iterations() * 1020);
}
BENCHMARK(BM_OpenConvertInsert);

}  // namespace
}  // namespace vxl
