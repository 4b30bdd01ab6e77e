/*
 * Receives UDP datagrams on a thread of its own and sends replies through the same socket.
 * create() opens the socket and an eventfd, start() launches the thread that binds and then loops
 * in poll, and cancel() sets a flag and writes the eventfd to end that loop. Listener and thread
 * share one Inner, so its descriptors and handlers outlive whichever of the two goes first.
 * Sending needs only the shared UDPSocket, so a PeerConnection keeps working after the listener is
 * gone.
 */
#include "ReceiverCore/Session/UDPListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "VXLProtocol/VXL.h"
#include "common/IPAddress.h"
#include "common/Thread.h"

namespace vxl {

std::string PeerAddress::key() const {
    const std::string text = common::socketAddressText(&storage);
    if (storage.ss_family == AF_INET) {
        return text + ":" + std::to_string(ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port));
    }
    if (storage.ss_family == AF_INET6) {
        // IPv6 text has colons of its own, so only the brackets keep the port apart: "2001:db8::1"
        // with port 50000 gives "[2001:db8::1]:50000".
        const std::string port = std::to_string(ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port));
        // An IPv4-mapped address reads as IPv4, without brackets.
        return text.find(':') == std::string::npos ? text + ":" + port : "[" + text + "]:" + port;
    }
    return "?";
}

UDPSocket::~UDPSocket() {
    if (fd_ >= 0) ::close(fd_);
}

bool UDPSocket::send(common::ByteView datagram, const PeerAddress& to) const {
    const ssize_t n = ::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&to.storage), to.length);
    // A datagram goes out whole or not at all, so any other count, including -1, is a failure.
    return n == ssize_t(datagram.size());
}

struct UDPListener::Inner {
    Inner(std::shared_ptr<UDPSocket> socket, int family, bool loopbackOnly, int wakeFd)
        : socket(std::move(socket)), family(family), loopbackOnly(loopbackOnly), wakeFd(wakeFd) {}
    // Runs when the last reference goes, so the eventfd stays open for both cancel() and the poll
    // loop.
    ~Inner() { ::close(wakeFd); }
    void run(std::uint16_t port);

    const std::shared_ptr<UDPSocket> socket;
    const int family;
    const bool loopbackOnly;
    const int wakeFd;
    Handlers handlers;
    std::atomic<int> boundPort{-1};
    std::atomic<bool> cancelled{false};
};

std::unique_ptr<UDPListener> UDPListener::create(bool loopbackOnly, int& error) {
    int family = loopbackOnly ? AF_INET : AF_INET6;
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 && family == AF_INET6 && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
        family = AF_INET;  // a system without IPv6
        fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    if (family == AF_INET6) {
        // With V6ONLY off, one socket also takes IPv4 peers, which show up as mapped addresses. It
        // has to be set before run() binds.
        const int off = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        // Saved before close(), which may overwrite errno. No UDPSocket owns fd yet, so it is
        // closed by hand.
        error = errno;
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<UDPListener>(
        new UDPListener(std::make_shared<Inner>(std::make_shared<UDPSocket>(fd), family, loopbackOnly, wake)));
}

UDPListener::UDPListener(std::shared_ptr<Inner> inner) : socket_(inner->socket), inner_(std::move(inner)) {}

UDPListener::~UDPListener() { cancel(); }

void UDPListener::start(std::uint16_t port, Handlers handlers) {
    // A listener runs once: a second start, or one after cancel(), does nothing and calls no
    // handler.
    if (thread_.joinable() || inner_->cancelled) return;
    inner_->handlers = std::move(handlers);
    thread_ = std::thread([inner = inner_, port] { inner->run(port); });
}

void UDPListener::cancel() {
    // The flag comes before the write, so a thread woken by the eventfd already finds it set.
    inner_->cancelled = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(inner_->wakeFd, &one, sizeof one);
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        // A thread can't join itself, and destroying a joinable std::thread would terminate the
        // process.
        thread_.detach();  // cancelled from its own handler; it ends on its own
    } else {
        thread_.join();
    }
}

std::optional<std::uint16_t> UDPListener::port() const {
    const int p = inner_->boundPort.load();
    // -1 marks "not bound", as every 16-bit value could be a port; hence the int.
    if (p < 0) return std::nullopt;
    return std::uint16_t(p);
}

void UDPListener::Inner::run(std::uint16_t port) {
    common::setCurrentThreadName("udp." + std::to_string(port));
    const int fd = socket->fd();

    sockaddr_storage local{};
    socklen_t localLength;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&local);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
        localLength = sizeof(sockaddr_in);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&local);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = in6addr_any;
        localLength = sizeof(sockaddr_in6);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), localLength) != 0) {
        const int error = errno;
        if (!cancelled && handlers.failed) handlers.failed(error);
        return;
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    // Read back from the socket because a requested port of 0 lets the kernel choose one.
    const std::uint16_t boundPortValue = ntohs(bound.ss_family == AF_INET
                                                   ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                                   : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    // Stored before ready is called, so port() already answers inside that handler.
    boundPort = boundPortValue;
    if (!cancelled && handlers.ready) handlers.ready(boundPortValue);

    // One byte more than the largest datagram, so that an oversized one is
    // seen as such.
    std::array<std::uint8_t, VXL::maxDatagramSize + 1> buffer{};
    std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{wakeFd, POLLIN, 0}};
    while (!cancelled) {
        const int ready = ::poll(fds.data(), fds.size(), -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            if (!cancelled && handlers.failed) handlers.failed(error);
            return;
        }
        // The eventfd is never read, so once written it stays readable and no later poll can miss
        // the wake-up.
        if (fds[1].revents || cancelled) return;
        // POLLERR goes on to recvfrom, which fetches and clears the pending socket error;
        // otherwise poll would return at once, over and over.
        if (!(fds[0].revents & (POLLIN | POLLERR))) continue;
        PeerAddress from;
        from.length = sizeof from.storage;
        // MSG_DONTWAIT keeps a datagram that vanished after poll from blocking the thread where
        // the eventfd can't wake it.
        const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from.storage), &from.length);
        if (n < 0) {
            switch (errno) {
                case EINTR:
                case EAGAIN:
                case ECONNREFUSED:  // a reply that bounced
                case ENOMEM:
                case ENOBUFS:
                    continue;
                default: {
                    const int error = errno;
                    if (!cancelled && handlers.failed) handlers.failed(error);
                    return;
                }
            }
        }
        // MSG_TRUNC makes n the real length, which can exceed the buffer. With a maximum of M, a
        // datagram of M + 500 bytes is passed on as M + 1. An empty datagram gives 0 and still
        // reaches the handler.
        const auto size = std::min(std::size_t(n), buffer.size());
        if (handlers.datagram) handlers.datagram(from, common::Bytes(buffer.begin(), buffer.begin() + long(size)));
    }
}

PeerConnection::PeerConnection(std::shared_ptr<UDPSocket> socket, PeerAddress remote)
    : socket_(std::move(socket)), remote_(std::move(remote)) {}

void PeerConnection::send(common::ByteView datagram) const {
    if (!cancelled_) socket_->send(datagram, remote_);
}

bool PeerConnection::cancel() {
    // Only the first call returns true, so a caller can use the result to report the end once.
    if (cancelled_) return false;
    cancelled_ = true;
    return true;
}

}  // namespace vxl
