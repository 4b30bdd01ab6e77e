/*
 * Sends datagrams to the loopback server port and reads replies over one IPv4 UDP socket, which
 * the constructor opens and binds and the destructor closes. receive() waits for readability and
 * then reads one datagram; discardWaiting() repeats that with a zero timeout until nothing comes
 * back. waitUntil() is independent of the socket and rechecks a caller's condition.
 */
#include "ReceiverCore/Session/testing/UDPTestPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace vxl::testing {

UDPTestPeer::UDPTestPeer(std::uint16_t serverPort, const std::string& source)
    : serverPort_(serverPort), source_(source) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("test peer: socket");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1) throw std::runtime_error("test peer: source");
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) throw std::runtime_error("test peer: bind");
    // The bind used port 0, so the kernel chose a free port; reading it back gives key() the real
    // number.
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    localPort_ = ntohs(local.sin_port);
}

UDPTestPeer::~UDPTestPeer() { ::close(fd_); }

void UDPTestPeer::send(common::ByteView datagram) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(serverPort_);
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

std::optional<common::Bytes> UDPTestPeer::receive(std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(timeout.count())) <= 0) return std::nullopt;
    common::Bytes buffer(2048);
    // Readiness can be stale when recv runs, so MSG_DONTWAIT keeps it from blocking past the
    // timeout.
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    // An empty datagram has n = 0 and comes back as an empty buffer, not as nullopt.
    buffer.resize(std::size_t(n));
    return buffer;
}

int UDPTestPeer::discardWaiting() const {
    int n = 0;
    while (poll()) ++n;
    return n;
}

std::string UDPTestPeer::key() const { return source_ + ":" + std::to_string(localPort_); }

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // zero timeout.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace vxl::testing
