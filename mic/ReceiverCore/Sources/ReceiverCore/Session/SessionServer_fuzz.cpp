// Feeds arbitrary datagrams from four loopback senders to the microphone
// session server, as strangers on the network can send them, and checks its
// admission: every datagram is looked at and counted, no connection is kept
// beyond the limit, and nobody without the pairing secret gets a session
// (the server never leaves its waiting state). Input: a sequence of
// [sender byte][length, 2 bytes big-endian][datagram] records.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "ReceiverCore/Pairing/PairingManager.h"
#include "ReceiverCore/Pairing/SecretStore.h"
#include "ReceiverCore/Session/SessionServer.h"
#include "ReceiverCore/Support/LogSink.h"
#include "common/Clock.h"
#include "common/Crypto.h"
#include "common/Scheduler.h"

namespace {

using namespace vxl;

struct Senders {
    int fds[4];
    Senders() {
        for (int& fd : fds) {
            fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) std::abort();
        }
    }
    void send(int which, std::uint16_t port, const std::uint8_t* data, std::size_t size) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        if (::sendto(fds[which], data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != ssize_t(size))
            std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Senders senders;
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    auto pairing = std::make_shared<PairingManager>(std::make_shared<InMemorySecretStore>(), clock,
                                                    [] { return std::vector<std::string>{"127.0.0.1"}; });
    // A laptop is paired, with a secret no input can know.
    pairing->bind(common::crypto::randomBytes(16), common::crypto::randomBytes(32));
    auto counters = std::make_shared<Counters>();
    SessionServer::Config config;
    config.port = 0;
    config.bindLoopbackOnly = true;
    SessionServer server(config, pairing, counters, std::make_shared<CapturingLogSink>(), clock, scheduler);
    std::promise<std::optional<std::uint16_t>> ready;
    server.start([&](std::optional<std::uint16_t> p) { ready.set_value(p); });
    const auto port = ready.get_future().get();
    if (!port) std::abort();
    server.setDriverPresent(true);
    server.drain();

    std::uint64_t sent = 0;
    for (std::size_t at = 0; at + 3 <= size && sent < 32;) {
        const int which = data[at] & 3;
        const std::size_t length = std::min<std::size_t>((std::size_t(data[at + 1]) << 8 | data[at + 2]) % 1500,
                                                         size - at - 3);
        if (length > 0) {
            senders.send(which, *port, data + at + 3, length);
            ++sent;
        }
        at += 3 + length;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (counters->datagramsReceived.value() < sent) {
        if (std::chrono::steady_clock::now() > deadline) std::abort();  // a datagram went unexamined
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    server.drain();
    if (counters->datagramsReceived.value() != sent) std::abort();
    if (server.trackedConnections().size() > 4) std::abort();
    if (server.connectedClientShortHash()) std::abort();
    if (server.receiverState() != ReceiverState::readyWaiting) std::abort();
    server.stop();
    return 0;
}
