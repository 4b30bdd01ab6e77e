// Feeds arbitrary datagrams from four loopback senders to a started control
// stream's ENet host, as anyone behind the client's address can send them
// (forged and half-done CONNECTs included, which the stream's intercept
// parses before the library does), and checks its promise: the client's own
// handshake, made afterwards, always finds a slot and connects. Input: a
// sequence of [sender byte][length, 2 bytes big-endian][datagram] records.

#include <arpa/inet.h>
#include <enet/enet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

struct Senders {
    int fds[4];
    Senders() {
        if (enet_initialize() != 0) std::abort();
        for (int& fd : fds) fd = udpSocket();
    }
};

// Whether a client from 127.0.0.1 connects to `port` with the session's data.
bool clientConnects(std::uint16_t port) {
    ENetHost* client = enet_host_create(nullptr, 1, 1, 0, 0);
    if (!client) std::abort();
    ENetAddress to{};
    enet_address_set_host_ip(&to, "127.0.0.1");
    to.port = port;
    ENetPeer* peer = enet_host_connect(client, &to, 1, kConnectData);
    bool connected = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    ENetEvent event;
    while (!connected && std::chrono::steady_clock::now() < end) {
        if (enet_host_service(client, &event, 20) > 0 && event.type == ENET_EVENT_TYPE_CONNECT) connected = true;
    }
    if (peer) enet_peer_reset(peer);
    enet_host_destroy(client);
    return connected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Senders senders;
    const std::uint16_t port = freePort();
    auto stream = std::make_shared<tolvane::ControlStream>(port, common::ByteView(kKey, 16), kConnectData,
                                                           tolvane::ControlStream::Observer{});
    stream->expectClient("127.0.0.1");
    stream->start();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    int sent = 0;
    for (std::size_t at = 0; at + 3 <= size && sent < 64;) {
        const int which = data[at] & 3;
        const std::size_t length = std::min<std::size_t>(std::size_t(data[at + 1]) << 8 | data[at + 2], size - at - 3);
        ::sendto(senders.fds[which], data + at + 3, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        ++sent;
        at += 3 + length;
    }
    if (!clientConnects(port)) std::abort();
    stream->stop(false);
    return 0;
}
