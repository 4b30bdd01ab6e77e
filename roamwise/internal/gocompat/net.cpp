/*
 * Provides IP address values, host:port text handling, and UDP and TCP sockets whose errors read
 * like those of Go's net package. Text is split, parsed or looked up into an AddrPort, which
 * toSockaddr turns into the form the kernel takes and fromSockaddr turns back. A connection or
 * listener owns its descriptor: Close() sets a flag and shuts the socket down, and the blocked
 * call that wakes up sees the flag and returns ErrClosed. The descriptor itself is closed in the
 * destructor, so its number cannot be reused while another thread is still inside a call; the
 * object must therefore outlive such calls.
 */
#include "roamwise/internal/gocompat/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "roamwise/internal/gocompat/strconv.h"

namespace roamwise::gocompat::net {

namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address, as in ::ffff:192.0.2.1.
constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Counts from the steady clock's own epoch, so results can be compared with each other but not
// with wall-clock times.
std::int64_t steadyNanos(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Go prints system errors with a small first letter, so "Connection refused" becomes "connection
// refused". The rest of the text is left alone.
std::string lowerErrno(int err) {
    std::string s = std::strerror(err);
    if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

}  // namespace

const Error ErrClosed = Error::New("use of closed network connection");
const Error ErrTimeout = Error::New("i/o timeout");

Error osError(std::string_view op, int err) { return Error::New(std::string(op) + ": " + lowerErrno(err)); }

// ---- IP ----

IP IP::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    const std::uint8_t b4[4] = {a, b, c, d};
    return From4(b4);
}

// Takes four bytes in network order. They go to the end of the 16-byte array behind the mapped
// prefix, so other methods find an IPv4 address at offset 12, and z_ = 4 marks the family.
IP IP::From4(const std::uint8_t* b4) {
    IP ip;
    ip.z_ = 4;
    std::memcpy(ip.b_.data(), kMappedPrefix, 12);
    std::memcpy(ip.b_.data() + 12, b4, 4);
    return ip;
}

// A mapped address keeps the mark 6 here; Unmap() is what turns it into an IPv4 address.
IP IP::From16(const std::uint8_t* b16) {
    IP ip;
    ip.z_ = 6;
    std::memcpy(ip.b_.data(), b16, 16);
    return ip;
}

std::optional<IP> IP::Parse(std::string_view text) {
    if (text.empty() || text.size() > 64) return std::nullopt;
    const std::string s(text);
    std::uint8_t buf[16];
    if (s.find(':') == std::string::npos) {
        if (inet_pton(AF_INET, s.c_str(), buf) == 1) return From4(buf);
        return std::nullopt;
    }
    if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return From16(buf);
    return std::nullopt;
}

// The test of z_ is needed because a plain IPv4 address carries the same 12 bytes in front.
bool IP::is4In6() const { return z_ == 6 && std::memcmp(b_.data(), kMappedPrefix, 12) == 0; }

IP IP::Unmap() const { return is4In6() ? From4(b_.data() + 12) : *this; }

bool IP::IsUnspecified() const {
    if (z_ == 4) return b_[12] == 0 && b_[13] == 0 && b_[14] == 0 && b_[15] == 0;
    if (z_ == 6) return std::all_of(b_.begin(), b_.end(), [](std::uint8_t x) { return x == 0; });
    return false;
}

bool IP::IsLoopback() const {
    const IP u = Unmap();
    if (u.z_ == 4) return u.b_[12] == 127;
    if (u.z_ == 6) {
        static constexpr std::uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return std::memcmp(u.b_.data(), one, 16) == 0;
    }
    return false;
}

bool IP::IsGlobalUnicast() const {
    const IP u = Unmap();
    if (!u.valid() || u.IsUnspecified() || u.IsLoopback()) return false;
    if (u.z_ == 4) {
        const std::uint8_t* p = u.b_.data() + 12;
        if (p[0] >= 224 && p[0] <= 239) return false;            // multicast
        if (p[0] == 169 && p[1] == 254) return false;            // link-local
        if (p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255) return false;
        return true;
    }
    if (u.b_[0] == 0xff) return false;                           // multicast
    // The prefix fe80::/10 ends inside the second byte, so its top two bits are compared: 0x80 to
    // 0xBF match, 0xC0 does not.
    if (u.b_[0] == 0xfe && (u.b_[1] & 0xc0) == 0x80) return false;  // link-local
    return true;
}

// Families must agree, and a mapped address is not unwrapped, so it never lies in an IPv4 prefix.
// The caller keeps bits within 32 for IPv4 and 128 for IPv6, as the loop relies on it. With 0
// bits, every address of the same family matches.
bool IP::InPrefix(const IP& base, int bits) const {
    if (!valid() || z_ != base.z_) return false;
    const std::uint8_t* a = z_ == 4 ? b_.data() + 12 : b_.data();
    const std::uint8_t* b = z_ == 4 ? base.b_.data() + 12 : base.b_.data();
    for (int i = 0; bits > 0; ++i, bits -= 8) {
        // For a /20 the masks are 0xff, 0xff and then, with 4 bits left, the low byte of 0xff <<
        // 4, which is 0xf0.
        const std::uint8_t mask = bits >= 8 ? 0xff : std::uint8_t(0xff << (8 - bits));
        if ((a[i] & mask) != (b[i] & mask)) return false;
    }
    return true;
}

// The span points into this object, so it must not be kept longer than the address; for an invalid
// address it is empty.
std::span<const std::uint8_t> IP::bytes() const {
    if (z_ == 4) return {b_.data() + 12, 4};
    if (z_ == 6) return {b_.data(), 16};
    return {};
}

std::string IP::String() const {
    char buf[INET6_ADDRSTRLEN];
    if (z_ == 4) return inet_ntop(AF_INET, b_.data() + 12, buf, sizeof buf) ? buf : "";
    if (z_ == 6) return inet_ntop(AF_INET6, b_.data(), buf, sizeof buf) ? buf : "";
    return "invalid IP";
}

// The brackets keep the colons of an IPv6 address apart from the one before the port.
std::string AddrPort::String() const {
    if (ip.is6()) return "[" + ip.String() + "]:" + std::to_string(port);
    if (ip.is4()) return ip.String() + ":" + std::to_string(port);
    return "invalid AddrPort";
}

namespace {

// At most five digits keeps the sum at 99999 or less, so it cannot overflow before the range test.
// Signs and blanks are refused, leading zeros are not: 00080 is port 80.
std::optional<std::uint16_t> parsePort(std::string_view s) {
    if (s.empty() || s.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + unsigned(c - '0');
    }
    if (v > 65535) return std::nullopt;
    return std::uint16_t(v);
}

}  // namespace

std::optional<AddrPort> ParseAddrPort(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const auto port = parsePort(text.substr(colon + 1));
    if (!port) return std::nullopt;
    std::optional<IP> ip;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (host.find(':') == std::string_view::npos) return std::nullopt;
        ip = IP::Parse(host);
    } else {
        if (host.find(':') != std::string_view::npos) return std::nullopt;
        ip = IP::Parse(host);
    }
    if (!ip) return std::nullopt;
    return AddrPort{*ip, *port};
}

// Cuts the text without judging its parts: the host may be a name, and either part may be empty,
// as in ":80" or "host:".
Result<HostPort> SplitHostPort(std::string_view hp) {
    auto addrErr = [&](std::string_view why) {
        return Error::New("address " + std::string(hp) + ": " + std::string(why));
    };
    const auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return addrErr("missing port in address");
    HostPort out;
    if (!hp.empty() && hp.front() == '[') {
        const auto end = hp.find(']');
        if (end == std::string_view::npos) return addrErr("missing ']' in address");
        // For "[::1]" the last colon lies inside the brackets, so the first test for a missing
        // port does not catch this case.
        if (end + 1 == hp.size()) return addrErr("missing port in address");
        // The closing bracket must stand directly before the last colon. In [::1]:80 they are at 4
        // and 5. In [::1]:80:90 the last colon comes later, which gives "too many colons in
        // address".
        if (end + 1 != colon) return addrErr(hp[end + 1] == ':' ? "too many colons in address"
                                                                 : "missing port in address");
        out.host = std::string(hp.substr(1, end - 1));
    } else {
        out.host = std::string(hp.substr(0, colon));
        if (out.host.find(':') != std::string::npos) return addrErr("too many colons in address");
    }
    out.port = std::string(hp.substr(colon + 1));
    return out;
}

// The reverse of SplitHostPort: a host with a colon is put in brackets. A host that already has
// brackets must be passed without them.
std::string JoinHostPort(std::string_view host, std::string_view port) {
    if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
    return std::string(host) + ":" + std::string(port);
}

// Tries the cheap readings first: a numeric port before a service name, a literal address before a
// name lookup. The lookup can block for as long as the system resolver takes.
Result<AddrPort> ResolveAddr(std::string_view hostport, bool ipv4Only) {
    auto hp = SplitHostPort(hostport);
    if (!hp.ok()) return hp.err;
    std::optional<std::uint16_t> port = parsePort(hp.value.port);
    // A number out of range, such as 70000, also lands here and is tried as a service name before
    // it is reported as unknown.
    if (!port && !hp.value.port.empty()) {
        if (servent* se = getservbyname(hp.value.port.c_str(), "udp")) port = ntohs(std::uint16_t(se->s_port));
    }
    if (hp.value.port.empty()) port = 0;
    if (!port) return Error::New("lookup udp/" + hp.value.port + ": unknown port");
    const std::string& host = hp.value.host;
    // No host means any local address. Without ipv4Only the IP is left invalid, which toSockaddr
    // writes as the all-zero address.
    if (host.empty()) return AddrPort{ipv4Only ? IP::V4(0, 0, 0, 0) : IP(), *port};
    if (auto ip = IP::Parse(host)) {
        IP v = *ip;
        if (ipv4Only) {
            v = v.Unmap();
            if (!v.is4()) return Error::New("address " + host + ": no suitable address found");
        }
        return AddrPort{v, *port};
    }
    addrinfo hints{};
    hints.ai_family = ipv4Only ? AF_INET : AF_UNSPEC;
    // Naming one socket type keeps the resolver from listing the same address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
        return Error::New("lookup " + host + ": no such host");
    // The first address of each family is remembered, and IPv4 is preferred below even when the
    // resolver lists IPv6 first.
    std::optional<IP> first4, first6;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && !first4) {
            first4 = IP::From4(reinterpret_cast<const std::uint8_t*>(
                &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr));
        } else if (ai->ai_family == AF_INET6 && !first6) {
            first6 = IP::From16(reinterpret_cast<const std::uint8_t*>(
                &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr));
        }
    }
    // The addresses were copied out by From4 and From16, so the list can be released before they
    // are used.
    freeaddrinfo(res);
    if (first4) return AddrPort{*first4, *port};
    if (first6 && !ipv4Only) return AddrPort{*first6, *port};
    return Error::New("address " + host + ": no suitable address found");
}

// Fills out and len for a socket of the given family. An invalid IP leaves the address zero from
// the memset, which means any address. The result is false, with len not set, just when a true
// IPv6 address meets an IPv4 socket.
bool toSockaddr(const AddrPort& a, bool ipv6Socket, sockaddr_storage& out, unsigned& len) {
    std::memset(&out, 0, sizeof out);
    if (ipv6Socket) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&out);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(a.port);
        // An IPv6 socket reaches IPv4 peers through mapped addresses, so the prefix is put in
        // front of the four bytes.
        if (a.ip.is4()) {
            std::memcpy(&s6->sin6_addr, kMappedPrefix, 12);
            std::memcpy(reinterpret_cast<std::uint8_t*>(&s6->sin6_addr) + 12, a.ip.bytes().data(), 4);
        } else if (a.ip.is6()) {
            std::memcpy(&s6->sin6_addr, a.ip.bytes().data(), 16);
        }
        len = sizeof(sockaddr_in6);
        return true;
    }
    const IP v = a.ip.Unmap();
    if (v.valid() && !v.is4()) return false;
    auto* s4 = reinterpret_cast<sockaddr_in*>(&out);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(a.port);
    if (v.is4()) std::memcpy(&s4->sin_addr, v.bytes().data(), 4);
    len = sizeof(sockaddr_in);
    return true;
}

// The address is taken as received, so an IPv4 peer on a dual-stack socket comes out mapped until
// the caller unmaps it. Other families give an empty AddrPort.
AddrPort fromSockaddr(const sockaddr_storage& sa) {
    if (sa.ss_family == AF_INET) {
        const auto* s4 = reinterpret_cast<const sockaddr_in*>(&sa);
        return {IP::From4(reinterpret_cast<const std::uint8_t*>(&s4->sin_addr)), ntohs(s4->sin_port)};
    }
    if (sa.ss_family == AF_INET6) {
        const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&sa);
        return {IP::From16(reinterpret_cast<const std::uint8_t*>(&s6->sin6_addr)), ntohs(s6->sin6_port)};
    }
    return {};
}

namespace {

// Asks the kernel rather than repeating the requested address, because binding to port 0 lets the
// kernel pick the port.
AddrPort localOf(int fd) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
    return fromSockaddr(sa);
}

// An invalid address is printed as Go prints an empty host, for example ":8080".
std::string listenText(const AddrPort& a) {
    return a.valid() ? a.String() : ":" + std::to_string(a.port);
}

}  // namespace

// ---- UDP ----

UDPConn::~UDPConn() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<UDPConn>> UDPConn::Listen(const AddrPort& local, bool dualStack) {
    if (dualStack && (!local.valid() || local.ip.IsUnspecified())) {
        const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            int off = 0;
            // Has to happen before bind; with the option on, the socket would get no IPv4 traffic.
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            sockaddr_storage sa;
            unsigned len;
            toSockaddr(AddrPort{IP(), local.port}, true, sa, len);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0)
                return std::unique_ptr<UDPConn>(new UDPConn(fd, true, localOf(fd)));
            ::close(fd);
        }
    }
    AddrPort where = local;
    if (!where.valid()) where.ip = IP::V4(0, 0, 0, 0);
    where = where.Unmap();
    sockaddr_storage sa;
    unsigned len;
    if (!toSockaddr(where, false, sa, len))
        return Error::New("listen udp " + listenText(local) + ": address family not supported by protocol");
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return osError("listen udp " + listenText(local) + ": socket", errno);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
        // Saved first because close may overwrite errno.
        const int e = errno;
        ::close(fd);
        return osError("listen udp " + listenText(local) + ": bind", e);
    }
    return std::unique_ptr<UDPConn>(new UDPConn(fd, false, localOf(fd)));
}

// IPv4 only. Connecting a UDP socket sends nothing; it fixes the peer, so that Read and Write need
// no address and the kernel drops datagrams from other senders.
Result<std::unique_ptr<UDPConn>> UDPConn::Dial(const AddrPort& remote) {
    sockaddr_storage sa;
    unsigned len;
    if (!toSockaddr(remote, false, sa, len))
        return Error::New("dial udp " + remote.String() + ": address family not supported by protocol");
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return osError("dial udp " + remote.String() + ": socket", errno);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
        const int e = errno;
        ::close(fd);
        return osError("dial udp " + remote.String() + ": connect", e);
    }
    return std::unique_ptr<UDPConn>(new UDPConn(fd, false, localOf(fd)));
}

// Returns true when the caller should try to receive, false with err set otherwise. Without a
// deadline it returns at once and leaves the waiting to the receive call. The flag and the
// deadline are read again on each turn, so a change is seen after poll returns.
bool UDPConn::waitReadable(Error& err) {
    for (;;) {
        if (closed()) {
            err = ErrClosed;
            return false;
        }
        const std::int64_t deadline = deadlineNs_.load(std::memory_order_acquire);
        if (deadline == 0) return true;
        const std::int64_t left = deadline - steadyNanos(std::chrono::steady_clock::now());
        if (left <= 0) {
            err = ErrTimeout;
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        // Rounds up to whole milliseconds: 1 ns left gives 1 ms, where rounding down would give 0
        // and make the loop spin. The cap of 1,000,000 ms fits an int; a longer wait just takes
        // more turns.
        const int ms = int(std::min<std::int64_t>((left + 999'999) / 1'000'000, 1'000'000));
        const int r = ::poll(&p, 1, ms);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) {
            err = osError("read udp", errno);
            return false;
        }
    }
}

Result<std::size_t> UDPConn::ReadFrom(std::span<std::uint8_t> buf, AddrPort& from) {
    for (;;) {
        Error err;
        if (!waitReadable(err)) return err;
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        // After poll reports data the datagram can still be gone, for instance taken by another
        // reader. Not blocking here keeps the deadline in force: EAGAIN leads back to
        // waitReadable.
        const int flags = deadlineNs_.load(std::memory_order_acquire) ? MSG_DONTWAIT : 0;
        const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), flags, reinterpret_cast<sockaddr*>(&sa), &len);
        // Must come before the look at n, since a shutdown can end the call with 0, which would
        // otherwise pass for an empty datagram.
        if (closed()) return ErrClosed;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return osError("read udp " + local_.String(), errno);
        }
        // On a dual-stack socket IPv4 senders arrive as mapped addresses; unmapping gives callers
        // the same form on both kinds of socket.
        from = fromSockaddr(sa).Unmap();
        return std::size_t(n);
    }
}

// Same waiting scheme as ReadFrom, without the sender. A datagram longer than buf is cut and its
// rest is lost; a result of 0 is an empty datagram, not an end of stream.
Result<std::size_t> UDPConn::Read(std::span<std::uint8_t> buf) {
    for (;;) {
        Error err;
        if (!waitReadable(err)) return err;
        const int flags = deadlineNs_.load(std::memory_order_acquire) ? MSG_DONTWAIT : 0;
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), flags);
        if (closed()) return ErrClosed;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return osError("read udp " + local_.String(), errno);
        }
        return std::size_t(n);
    }
}

// The destination is written in the family of the socket, so an IPv6 destination on an IPv4 socket
// fails before anything is sent.
Error UDPConn::WriteTo(common::ByteView datagram, const AddrPort& to) {
    if (closed()) return ErrClosed;
    sockaddr_storage sa;
    unsigned len;
    if (!toSockaddr(to, ipv6_, sa, len))
        return Error::New("write udp " + to.String() + ": address family not supported by protocol");
    if (::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&sa), len) < 0)
        return osError("write udp " + local_.String() + "->" + to.String(), errno);
    return {};
}

// Has no destination of its own, so it needs a socket made by Dial.
Error UDPConn::Write(common::ByteView datagram) {
    if (closed()) return ErrClosed;
    if (::send(fd_, datagram.data(), datagram.size(), 0) < 0) return osError("write udp " + local_.String(), errno);
    return {};
}

void UDPConn::SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> at) {
    // 0 is reserved for no deadline, so a time at or before the clock's epoch is raised to 1. A
    // time in the past makes the next read return ErrTimeout.
    deadlineNs_.store(at ? std::max<std::int64_t>(steadyNanos(*at), 1) : 0, std::memory_order_release);
}

// The return value is ignored: the kernel may grant a different size, and the socket works either
// way.
void UDPConn::SetReadBuffer(int bytes) { setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }
void UDPConn::SetWriteBuffer(int bytes) { setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes); }

void UDPConn::Close() {
    // The exchange lets one caller through, so repeated or concurrent calls do nothing more. The
    // flag is set before the shutdown, so a reader that wakes up finds it set.
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    ::shutdown(fd_, SHUT_RDWR);  // wakes a blocked reader
}

// ---- TCP ----

TCPConn::~TCPConn() {
    if (fd_ >= 0) ::close(fd_);
}

// A connection without a socket: reads, writes and CloseWrite return ErrClosed, and Close and the
// destructor do nothing to a descriptor.
std::shared_ptr<TCPConn> TCPConn::Placeholder() {
    return std::shared_ptr<TCPConn>(new TCPConn(-1, {}, {}));
}

// A result of 0 for a non-empty buffer means that the peer has finished sending. Unlike the UDP
// reads there is no deadline; Close is what ends a blocked call early.
Result<std::size_t> TCPConn::Read(std::span<std::uint8_t> buf) {
    if (fd_ < 0 || closed()) return ErrClosed;
    for (;;) {
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (closed()) return ErrClosed;
        if (n < 0) {
            if (errno == EINTR) continue;
            return osError("read tcp " + local_.String() + "->" + remote_.String(), errno);
        }
        return std::size_t(n);
    }
}

// Sends until all data is taken, since one send may accept just a part. After an error some of the
// data may already be on its way, so repeating the whole write could duplicate it.
Error TCPConn::Write(common::ByteView data) {
    if (fd_ < 0 || closed()) return ErrClosed;
    while (!data.empty()) {
        // Without this flag, writing to a connection the peer has closed would raise SIGPIPE,
        // which by default ends the process.
        const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (closed()) return ErrClosed;
            return osError("write tcp " + local_.String() + "->" + remote_.String(), errno);
        }
        data = data.subspan(std::size_t(n));
    }
    return {};
}

// Ends the sending direction only: the peer sees the end of the stream, while Read here goes on
// working.
Error TCPConn::CloseWrite() {
    if (fd_ < 0 || closed()) return ErrClosed;
    if (::shutdown(fd_, SHUT_WR) != 0) return osError("shutdown", errno);
    return {};
}

void TCPConn::Close() {
    if (fd_ < 0) return;
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    ::shutdown(fd_, SHUT_RDWR);
}

TCPListener::~TCPListener() {
    if (fd_ >= 0) ::close(fd_);
}

// IPv4 only; an invalid address listens on 0.0.0.0. Port 0 lets the kernel choose, and the local
// address stored in the listener then holds the real port.
Result<std::unique_ptr<TCPListener>> TCPListener::Listen(const AddrPort& local) {
    AddrPort where = local.Unmap();
    if (!where.valid()) where.ip = IP::V4(0, 0, 0, 0);
    sockaddr_storage sa;
    unsigned len;
    if (!toSockaddr(where, false, sa, len))
        return Error::New("listen tcp " + listenText(local) + ": address family not supported by protocol");
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return osError("listen tcp " + listenText(local) + ": socket", errno);
    int one = 1;
    // Lets a restarted program bind its port while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
        const int e = errno;
        ::close(fd);
        return osError("listen tcp " + listenText(local) + ": bind", e);
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        const int e = errno;
        ::close(fd);
        return osError("listen tcp " + listenText(local) + ": listen", e);
    }
    return std::unique_ptr<TCPListener>(new TCPListener(fd, localOf(fd)));
}

Result<std::shared_ptr<TCPConn>> TCPListener::Accept() {
    for (;;) {
        if (closed_.load(std::memory_order_acquire)) return ErrClosed;
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
        // Close may have run while accept was waiting. A connection that arrived in that moment is
        // dropped, so that none is handed out after closing.
        if (closed_.load(std::memory_order_acquire)) {
            if (fd >= 0) ::close(fd);
            return ErrClosed;
        }
        if (fd < 0) {
            // The peer gave up before its connection was taken; that concerns this one peer, so
            // the listener goes on.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return osError("accept tcp " + local_.String(), errno);
        }
        int one = 1;
        // Turns off Nagle's algorithm so that small writes go out without waiting for earlier data
        // to be acknowledged.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return std::shared_ptr<TCPConn>(new TCPConn(fd, localOf(fd), fromSockaddr(sa).Unmap()));
    }
}

void TCPListener::Close() {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    ::shutdown(fd_, SHUT_RDWR);  // wakes a blocked accept
}

// Connects over IPv4 with the socket in non-blocking mode, because a blocking connect would follow
// the system's time limit and not the caller's. The timeout covers the connect alone, not later
// reads and writes.
Result<std::shared_ptr<TCPConn>> DialTCP(const AddrPort& remote, Duration timeout) {
    const std::string what = "dial tcp " + remote.String();
    sockaddr_storage sa;
    unsigned len;
    if (!toSockaddr(remote, false, sa, len)) return Error::New(what + ": address family not supported by protocol");
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return osError(what + ": socket", errno);
    // Closes the descriptor on the error paths up to the point where a TCPConn takes it over. The
    // error is built before the call, so errno is read before close can change it.
    auto fail = [&](Error e) {
        ::close(fd);
        return e;
    };
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
        if (errno != EINPROGRESS) return fail(osError(what + ": connect", errno));
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The cast cuts fractions, so less than one millisecond left counts as expired. A
            // timeout of 0 succeeds only if connect finishes at once.
            if (left.count() <= 0) return fail(Error::New(what + ": i/o timeout"));
            pollfd p{fd, POLLOUT, 0};
            const int r = ::poll(&p, 1, int(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return fail(osError(what + ": poll", errno));
            if (r == 0) continue;
            // A socket becomes writable when the attempt ends, whether it worked or not; SO_ERROR
            // tells which, with 0 for success.
            int soerr = 0;
            socklen_t sl = sizeof soerr;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
            if (soerr != 0) return fail(osError(what + ": connect", soerr));
            break;
        }
    }
    // Back to blocking mode: TCPConn::Read and Write retry on EINTR alone and would report EAGAIN
    // as an error.
    const int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::shared_ptr<TCPConn>(new TCPConn(fd, localOf(fd), remote));
}

// The system list has an entry per address, so entries with the same name are merged into one
// Interface. Flags come from the first entry of a name. If the list cannot be read, the result is
// empty, with no error reported.
std::vector<Interface> Interfaces() {
    std::vector<Interface> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    std::vector<std::pair<unsigned, Interface>> found;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_name) continue;
        const unsigned idx = if_nametoindex(a->ifa_name);
        auto it = std::find_if(found.begin(), found.end(), [&](auto& f) { return f.second.Name == a->ifa_name; });
        if (it == found.end()) {
            Interface itf;
            itf.Name = a->ifa_name;
            itf.Up = (a->ifa_flags & IFF_UP) != 0;
            itf.Loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
            found.emplace_back(idx, std::move(itf));
            // Set anew because emplace_back may have moved the elements, which makes the old
            // iterator invalid.
            it = found.end() - 1;
        }
        // The interface has been recorded by now, so one without an address is still listed.
        if (!a->ifa_addr) continue;
        if (a->ifa_addr->sa_family == AF_INET) {
            it->second.Addrs.push_back(IP::From4(reinterpret_cast<const std::uint8_t*>(
                &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr)));
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            it->second.Addrs.push_back(IP::From16(reinterpret_cast<const std::uint8_t*>(
                &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr)));
        }
    }
    freeifaddrs(list);
    // Orders by interface index; the stable sort keeps the system's order where indexes are equal,
    // for instance when several lookups gave 0.
    std::stable_sort(found.begin(), found.end(), [](auto& x, auto& y) { return x.first < y.first; });
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

}  // namespace roamwise::gocompat::net
