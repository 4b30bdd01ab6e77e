// What a flood of made-up Hellos costs the session server's network queue,
// per datagram, at 2,000 a second (the clock moves a second every 2,000):
// from a stranger's address, and from the address of the laptop that
// launched the session, where every Hello is checked against the secrets
// before any budget is spent (so that a flood sent with the laptop's
// address never spends the laptop's answer). The secrets live in the file
// store the host uses. The per-datagram cost is bounded: at most the MACs of
// the two secrets, plus the budgeted share's reading of the file. The CPU
// time is the whole process's (the network queue's thread does the work);
// "per_hello" is the CPU time of one Hello.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <vector>

#include "ReceiverCore/Pairing/FileSecretStore.h"
#include "ReceiverCore/Pairing/PairingManager.h"
#include "ReceiverCore/Session/SessionServer.h"
#include "ReceiverCore/Support/LogSink.h"
#include "VXLProtocol/testing/ReferenceSender.h"
#include "common/Clock.h"
#include "common/Crypto.h"
#include "common/Scheduler.h"
#include "common/testing/TempDir.h"

namespace vxl {
namespace {

class DiscardingLogSink final : public LogSink {
public:
    void write(std::string_view, LogLevel, std::string_view) override {}
};

// A loopback socket the flood seems to come from (its answers, if any, are
// thrown away).
struct Sender {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    PeerAddress address;
    Sender() {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) std::abort();
        address.length = sizeof address.storage;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address.storage), &address.length) != 0) std::abort();
    }
    ~Sender() { ::close(fd); }
};

void BM_MadeUpHelloFlood(benchmark::State& state, bool fromTheLaunchingLaptop) {
    common::testing::TempDir dir;
    common::ManualClock clock;
    common::ManualClock timerClock;
    common::ManualScheduler scheduler{timerClock};
    auto pairing = std::make_shared<PairingManager>(std::make_shared<FileSecretStore>("bench", dir.path()), clock,
                                                    [] { return std::vector<std::string>{"127.0.0.1"}; });
    pairing->bind(common::crypto::randomBytes(16), common::crypto::randomBytes(32));
    auto counters = std::make_shared<Counters>();
    SessionServer::Config config;
    config.port = 0;
    config.bindLoopbackOnly = true;
    SessionServer server(config, pairing, counters, std::make_shared<DiscardingLogSink>(), clock, scheduler);
    std::promise<std::optional<std::uint16_t>> ready;
    server.start([&](std::optional<std::uint16_t> p) { ready.set_value(p); });
    if (!ready.get_future().get()) std::abort();
    server.setDriverPresent(true);
    server.setLaunchingClient(fromTheLaunchingLaptop ? std::optional<std::string>("127.0.0.1") : std::nullopt);

    Sender sender;
    testing::ReferenceSender stranger(common::Bytes(32, 9), common::Bytes(16, 0x5A));
    constexpr int kBatch = 100;
    constexpr int kPerSecond = 2000;
    const std::vector<std::pair<PeerAddress, common::Bytes>> batch(kBatch, {sender.address, stranger.hello()});
    std::int64_t sent = 0;
    for (auto _ : state) {
        server.receiveForTesting(batch);
        sent += kBatch;
        if (sent % kPerSecond == 0) clock.advance(std::chrono::seconds(1));
    }
    state.SetItemsProcessed(sent);
    state.counters["per_hello"] =
        benchmark::Counter(double(sent), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["limited"] = double(counters->hellosRateLimited.value()) / double(sent);
}
BENCHMARK_CAPTURE(BM_MadeUpHelloFlood, stranger, false)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MadeUpHelloFlood, launching_laptops_address, true)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vxl
