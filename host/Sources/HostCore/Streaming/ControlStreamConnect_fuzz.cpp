// Feeds arbitrary datagrams from four loopback senders to a started control
// stream's ENet host, as anyone behind the client's address can send them
// (forged and half-done CONNECTs included, which the stream's intercept
// parses before the library does), and checks its promise: the client's own
// handshake, made afterwards, always finds a slot and connects within 4 s.
// Input: a sequence of [sender byte][length, 2 bytes big-endian][datagram]
// records.
//
// The stream runs without its thread: each datagram is handled as soon as it
// is sent, and the client's handshake is driven step by step, the library's
// clock moved on by hand while it waits (loopback delivers a datagram before
// sendto returns), so an input takes no real time and runs the same way
// every time.

#include <arpa/inet.h>
#include <enet/enet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <memory>

#include "HostCore/Streaming/ControlStream.h"

namespace {

constexpr std::uint32_t kConnectData = 0x5EED;
const std::uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

int udpSocket(std::uint16_t port = 0) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) std::abort();
    return fd;
}

std::uint16_t localPort(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// A free UDP port, found by binding one and letting it go.
std::uint16_t freePort() {
    const int fd = udpSocket();
    const std::uint16_t port = localPort(fd);
    ::close(fd);
    return port;
}

void drainSocket(int fd) {
    std::uint8_t buffer[2048];
    while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) {
    }
}

// The four senders, the client's ENet host and the stream's port, kept from
// input to input (each input's stream lets go of the port before the next
// one binds it).
struct Senders {
    int fds[4];
    ENetHost* client = nullptr;
    std::uint16_t port = freePort();
    Senders() {
        if (enet_initialize() != 0) std::abort();
        for (int& fd : fds) fd = udpSocket();
        client = enet_host_create(nullptr, 1, 1, 0, 0);
        if (!client) std::abort();
    }
    // Throws away what the stream answered.
    void drain() const {
        for (int fd : fds) drainSocket(fd);
        drainSocket(client->socket);
    }
};

// The library's clock, moved on without waiting.
void advanceEnetTime(enet_uint32 ms) { enet_time_set(enet_time_get() + ms); }

// Whether a client from 127.0.0.1 connects to the stream at `port` with the
// session's data within 4 s of the library's time (its resends included).
bool clientConnects(ENetHost* client, tolvane::ControlStream& stream, std::uint16_t port) {
    constexpr enet_uint32 stepMs = 50;
    constexpr int steps = 4000 / stepMs;
    ENetAddress to{};
    enet_address_set_host_ip(&to, "127.0.0.1");
    to.port = port;
    ENetPeer* peer = enet_host_connect(client, &to, 1, kConnectData);
    enet_host_flush(client);
    bool connected = false;
    ENetEvent event;
    for (int step = 0; step < steps && !connected; ++step) {
        stream.serviceForTesting();
        while (enet_host_service(client, &event, 0) > 0) {
            if (event.type == ENET_EVENT_TYPE_CONNECT) connected = true;
        }
        if (!connected) advanceEnetTime(stepMs);
    }
    if (peer) enet_peer_reset(peer);
    return connected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Senders senders;
    std::shared_ptr<tolvane::ControlStream> stream;
    for (int attempt = 0; !stream; ++attempt) {
        stream = std::make_shared<tolvane::ControlStream>(senders.port, common::ByteView(kKey, 16), kConnectData,
                                                          tolvane::ControlStream::Observer{});
        stream->expectClient("127.0.0.1");
        if (const common::Status started = stream->startWithoutThreadForTesting(); !started.ok()) {
            // Another program took the port meanwhile.
            if (attempt == 3) throw std::runtime_error(started.text());
            stream.reset();
            senders.port = freePort();
        }
    }
    const std::uint16_t port = senders.port;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    int sent = 0;
    for (std::size_t at = 0; at + 3 <= size && sent < 64;) {
        const int which = data[at] & 3;
        const std::size_t length = std::min<std::size_t>(std::size_t(data[at + 1]) << 8 | data[at + 2], size - at - 3);
        ::sendto(senders.fds[which], data + at + 3, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        stream->serviceForTesting();
        ++sent;
        at += 3 + length;
    }
    if (!clientConnects(senders.client, *stream, port)) std::abort();
    stream->stop(false);
    senders.drain();
    return 0;
}
