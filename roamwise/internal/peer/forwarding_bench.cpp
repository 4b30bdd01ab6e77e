// Throughput of one forwarded TCP connection over a direct session on
// loopback: laptop client -> tunnel -> session -> tunnel -> host service.

#include <benchmark/benchmark.h>

#include "common/Crypto.h"
#include "roamwise/internal/peer/testing/pair.h"

namespace roamwise::peer {
namespace {

using testing::AgentPair;

// Each iteration writes one chunk into the laptop's tunnel port and waits until the service has
// counted it, so the time covers delivery and not just the local write.
void BM_TunnelThroughputDirect(benchmark::State& state) {
    AgentPair pair;  // real clock and timers
    if (auto err = pair.start()) {
        state.SkipWithError(err.text().c_str());
        return;
    }
    auto s = pair.connect();
    auto m = pair.macSide();
    if (!s.ok() || !m || s.value->Path().Kind != "direct") {
        state.SkipWithError("no direct session");
        return;
    }
    auto svc = net::TCPListener::Listen({net::IP::V4(127, 0, 0, 1), 0}).value;
    // The 1 names this forward; at(1) below finds its local address by it.
    if (pair.tunnels(s.value, m, {{1, "tcp", svc->Addr().port}})) {
        state.SkipWithError("no tunnels");
        return;
    }
    // The host's service counts what it reads and reports each full chunk.
    const std::size_t chunk = std::size_t(state.range(0));
    std::mutex mu;
    std::condition_variable cv;
    std::size_t received = 0;
    std::thread service([&] {
        auto c = svc->Accept();
        if (!c.ok()) return;
        std::vector<std::uint8_t> buf(65536);
        for (;;) {
            auto n = c.value->Read(buf);
            if (!n.ok() || n.value == 0) return;
            std::lock_guard lock(mu);
            received += n.value;
            // Wakes the benchmark after each read; the predicate there decides whether the chunk
            // is complete.
            cv.notify_all();
        }
    });
    auto conn = net::DialTCP(pair.clientTunnel->ListenAddrs().at(1), std::chrono::seconds(2)).value;
    const Bytes data = common::crypto::randomBytes(chunk);
    std::size_t sent = 0;
    for (auto _ : state) {
        if (conn->Write(data)) {
            state.SkipWithError("write failed");
            break;
        }
        sent += chunk;
        std::unique_lock lock(mu);
        // Both totals run over the whole benchmark and are never reset: with 4 MiB chunks the
        // third iteration waits for 12 MiB.
        if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return received >= sent; })) {
            state.SkipWithError("stalled");
            break;
        }
    }
    state.SetBytesProcessed(std::int64_t(sent));
    // For example, 100 chunks of 4 MiB are 3355.4 million bits, which over 10 s shows as about
    // 336.
    state.counters["Mbit/s"] =
        benchmark::Counter(double(sent) * 8 / 1e6, benchmark::Counter::kIsRate);
    // The service thread refers to mu, cv and received, so it must be joined before they are
    // destroyed; what it may be waiting on is closed first.
    conn->Close();
    pair.close();
    svc->Close();
    service.join();
}
// Wall time is used because other threads move the bytes, and the CPU time of the benchmark's own
// thread would leave their work out.
BENCHMARK(BM_TunnelThroughputDirect)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace roamwise::peer
