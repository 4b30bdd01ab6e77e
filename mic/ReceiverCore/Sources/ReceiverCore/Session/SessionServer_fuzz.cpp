// Feeds arbitrary datagrams from four loopback senders to the microphone
// session server, as strangers on the network can send them (handed over as
// its listener hands them, answered through its socket), and checks its
// admission: every datagram is looked at and counted, no connection is kept
// beyond the limit, and nobody without the pairing secret gets a session
// (the server never leaves its waiting state). Input: a sequence of
// [sender byte][length, 2 bytes big-endian][datagram] records.
//
// One server, started once, serves every input. Its clock moves on a minute
// between inputs, so each input finds fresh per-second budgets and a quiet
// log limit, as a new server would; its timers run on a scheduler of their
// own clock, which stays put: without a session (which no input can open)
// they have nothing to do.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <utility>
#include <vector>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <string_view>

#include "ReceiverCore/Pairing/PairingManager.h"
#include "ReceiverCore/Pairing/SecretStore.h"
#include "ReceiverCore/Session/SessionServer.h"
#include "ReceiverCore/Support/LogSink.h"
#include "common/Clock.h"
#include "common/Crypto.h"
#include "common/Scheduler.h"

namespace {

using namespace vxl;

// Four loopback sockets the datagrams come from; the server's answers go
// to them.
struct Senders {
    int fds[4];
    PeerAddress addresses[4];
    Senders() {
        for (int i = 0; i < 4; ++i) {
            int& fd = fds[i];
            fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) std::abort();
            addresses[i].length = sizeof addresses[i].storage;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addresses[i].storage), &addresses[i].length) != 0)
                std::abort();
        }
    }
    // Throws away what the server answered.
    void drain() const {
        std::uint8_t buffer[2048];
        for (int fd : fds) {
            while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) {
            }
        }
    }
};

// The server's lines go nowhere: a sink that kept them would grow with
// every input.
class DiscardingLogSink final : public LogSink {
public:
    void write(std::string_view, LogLevel, std::string_view) override {}
};

// The server and what it needs, made once.
struct Fixture {
    Senders senders;
    common::ManualClock clock;
    common::ManualClock timerClock;
    common::ManualScheduler scheduler{timerClock};
    std::shared_ptr<PairingManager> pairing = std::make_shared<PairingManager>(
        std::make_shared<InMemorySecretStore>(), clock, [] { return std::vector<std::string>{"127.0.0.1"}; });
    std::shared_ptr<Counters> counters = std::make_shared<Counters>();
    std::unique_ptr<SessionServer> server;
    std::uint16_t port = 0;

    Fixture() {
        // A laptop is paired, with a secret no input can know.
        pairing->bind(common::crypto::randomBytes(16), common::crypto::randomBytes(32));
        SessionServer::Config config;
        config.port = 0;
        config.bindLoopbackOnly = true;
        server = std::make_unique<SessionServer>(config, pairing, counters, std::make_shared<DiscardingLogSink>(),
                                                 clock, scheduler);
        std::promise<std::optional<std::uint16_t>> ready;
        server->start([&](std::optional<std::uint16_t> p) { ready.set_value(p); });
        const auto bound = ready.get_future().get();
        if (!bound) std::abort();
        port = *bound;
        server->setDriverPresent(true);
        server->drain();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture f;
    f.clock.advance(std::chrono::seconds(61));
    const std::uint64_t before = f.counters->datagramsReceived.value();
    std::vector<std::pair<PeerAddress, common::Bytes>> datagrams;
    for (std::size_t at = 0; at + 3 <= size && datagrams.size() < 32;) {
        const int which = data[at] & 3;
        const std::size_t length = std::min<std::size_t>((std::size_t(data[at + 1]) << 8 | data[at + 2]) % 1500,
                                                         size - at - 3);
        if (length > 0) datagrams.emplace_back(f.senders.addresses[which], common::Bytes(data + at + 3, data + at + 3 + length));
        at += 3 + length;
    }
    f.server->receiveForTesting(datagrams);
    if (f.counters->datagramsReceived.value() - before != datagrams.size()) std::abort();  // one went unexamined
    if (f.server->trackedConnections().size() > 4) std::abort();
    if (f.server->connectedClientShortHash()) std::abort();
    if (f.server->receiverState() != ReceiverState::readyWaiting) std::abort();
    f.senders.drain();
    return 0;
}
