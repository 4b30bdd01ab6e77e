/*
 * Wraps IPv4 UDP sockets for the server: resolves address text, binds, reads in batches and writes
 * without blocking. Addr keeps address and port in host byte order, and the conversion to network
 * order happens where a socket structure is filled or read. To end a reader, shutdown sets a flag
 * and wakes it, and readBatch then returns -1. The destructor closes the descriptor, so readers
 * must have finished by then.
 */
#include "roamwise/internal/server/udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "roamwise/internal/gocompat/strconv.h"

namespace roamwise::server {

using gocompat::Error;
using gocompat::Result;

std::string Addr::String() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff,
                  unsigned(port));
    return buf;
}

// Lowers the first letter unless a second capital follows: "Address already in use" becomes
// "address already in use", while a text that starts with an acronym stays as it is.
Error osError(std::string_view op, int err) {
    std::string text = std::strerror(err);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
        text[0] = char(text[0] - 'A' + 'a');
    return Error::New(std::string(op) + ": " + text);
}

Result<Addr> ResolveUDPAddr(std::string_view address) {
    const auto fail = [&](std::string_view why) {
        return Error::New("address " + std::string(address) + ": " + std::string(why));
    };
    // The last colon is the separator, so colons inside a bracketed host do no harm.
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    std::string_view host = address.substr(0, colon);
    const std::string_view portText = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // Parsed as 16 bits, so 65535 passes, and 65536 or a service name is refused.
    const auto port = gocompat::strconv::ParseUint(portText, 10, 16);
    if (!port.ok() || portText.empty()) return fail("invalid port");
    Addr out;
    out.port = std::uint16_t(port.value);
    // An empty host, as in ":8080", keeps the default ip and needs no lookup.
    if (host.empty()) return out;
    const std::string h(host);
    in_addr a{};
    if (inet_pton(AF_INET, h.c_str(), &a) == 1) {
        out.ip = ntohl(a.s_addr);
        return out;
    }
    if (h.rfind("::ffff:", 0) == 0 && inet_pton(AF_INET, h.c_str() + 7, &a) == 1) {
        out.ip = ntohl(a.s_addr);
        return out;
    }
    // What remains is treated as a name. The lookup can block, and its first result is used;
    // asking for AF_INET is what makes the cast to sockaddr_in below valid.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(h.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) return Error::New("lookup " + h + ": " + gai_strerror(rc));
    out.ip = ntohl(reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(res);
    return out;
}

namespace {

sockaddr_in toSockaddr(const Addr& a) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(a.ip);
    sa.sin_port = htons(a.port);
    return sa;
}

}  // namespace

// Takes over the descriptor, which the destructor closes.
UDPConn::UDPConn(int fd, Addr local) : fd_(fd), local_(local), localText_(local.String()) {}

UDPConn::~UDPConn() { ::close(fd_); }

// Datagram i lands at bufs + i * bufSize, so the caller provides count * bufSize bytes and count
// entries in lens and from. At most 64 are read per call, and a datagram longer than bufSize is
// cut to it.
int UDPConn::readBatch(std::uint8_t* bufs, std::size_t bufSize, long* lens, Addr* from, int count) {
    constexpr int MaxBatch = 64;
    if (count > MaxBatch) count = MaxBatch;
    mmsghdr msgs[MaxBatch];
    iovec iov[MaxBatch];
    sockaddr_in names[MaxBatch];
    for (int i = 0; i < count; ++i) {
        iov[i] = {bufs + std::size_t(i) * bufSize, bufSize};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &names[i];
        msgs[i].msg_hdr.msg_namelen = sizeof names[i];
    }
    for (;;) {
        // Waits for the first datagram only, then takes those already queued without waiting for a
        // full batch.
        const int n = ::recvmmsg(fd_, msgs, unsigned(count), MSG_WAITFORONE, nullptr);
        // Checked before the result, because a shutdown can wake the call without an error.
        // Datagrams from that last call are dropped.
        if (isShutdown()) return -1;
        if (n < 0) {
            if (errno == EINTR || errno == ECONNREFUSED || errno == EAGAIN) continue;
            return -1;
        }
        for (int i = 0; i < n; ++i) {
            lens[i] = long(msgs[i].msg_len);
            from[i] = Addr{ntohl(names[i].sin_addr.s_addr), ntohs(names[i].sin_port)};
        }
        return n;
    }
}

// When the send buffer is full this returns false at once, and the datagram is not kept for a
// later try.
bool UDPConn::writeTo(common::ByteView datagram, const Addr& to) {
    const sockaddr_in sa = toSockaddr(to);
    const ssize_t n = ::sendto(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    return n == ssize_t(datagram.size());
}

void UDPConn::shutdown() {
    // Set before the socket is shut down, so that a woken reader already sees it.
    shut_.store(true, std::memory_order_release);
    ::shutdown(fd_, SHUT_RDWR);
}

Result<std::unique_ptr<UDPConn>> listenUDP(std::string_view address) {
    auto addr = ResolveUDPAddr(address);
    if (!addr.ok()) return addr.err;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return osError("listen udp4 " + std::string(address), errno);
    const int size = SocketBufferBytes;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    const sockaddr_in sa = toSockaddr(addr.value);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        // Saved first, since close may change errno.
        const int err = errno;
        ::close(fd);
        return osError("listen udp4 " + std::string(address) + ": bind", err);
    }
    // With port 0 in the address only the system knows the port, so it is read back.
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    Addr local{ntohl(bound.sin_addr.s_addr), ntohs(bound.sin_port)};
    return std::unique_ptr<UDPConn>(new UDPConn(fd, local));
}

}  // namespace roamwise::server
