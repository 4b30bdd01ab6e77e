#pragma once
// The networking the agent uses, with the address forms and error texts it
// prints: IP addresses and address-port pairs ("1.2.3.4:5", "[::1]:5"),
// name resolution, UDP sockets (IPv4 or dual-stack) and TCP listeners and
// connections with half-close. Blocking calls are woken by Close from any
// thread; descriptors are released when the object is destroyed.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/Bytes.h"
#include "roamwise/internal/gocompat/duration.h"
#include "roamwise/internal/gocompat/errors.h"

struct sockaddr_storage;

namespace roamwise::gocompat::net {

// An IPv4 or IPv6 address. An IPv4 address and its IPv4-mapped IPv6 form
// are different values; Unmap turns the second into the first.
class IP {
public:
    IP() = default;  // not an address
    static IP V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
    static IP From4(const std::uint8_t* b4);
    static IP From16(const std::uint8_t* b16);
    // Dotted IPv4 or IPv6 text (no zone, no brackets).
    static std::optional<IP> Parse(std::string_view text);

    bool valid() const { return z_ != 0; }
    bool is4() const { return z_ == 4; }
    bool is6() const { return z_ == 6; }
    bool is4In6() const;
    IP Unmap() const;

    bool IsUnspecified() const;
    bool IsLoopback() const;
    // Not unspecified, loopback, multicast, link-local or the IPv4
    // broadcast address.
    bool IsGlobalUnicast() const;
    // Whether the address lies in base/bits (both of one family).
    bool InPrefix(const IP& base, int bits) const;

    // The 4 bytes of an IPv4 address, or the 16 of an IPv6 one.
    std::span<const std::uint8_t> bytes() const;
    // "1.2.3.4", "::1", "::ffff:1.2.3.4".
    std::string String() const;

    friend bool operator==(const IP& a, const IP& b) { return a.z_ == b.z_ && a.b_ == b.b_; }

private:
    std::uint8_t z_ = 0;               // 0 none, 4, 6
    std::array<std::uint8_t, 16> b_{};  // IPv4 kept in mapped form
};

// An address and a port.
struct AddrPort {
    IP ip;
    std::uint16_t port = 0;

    bool valid() const { return ip.valid(); }
    AddrPort Unmap() const { return {ip.Unmap(), port}; }
    // "1.2.3.4:5" or "[::1]:5".
    std::string String() const;
    friend bool operator==(const AddrPort& a, const AddrPort& b) { return a.ip == b.ip && a.port == b.port; }
};

// An IP literal with a port: "1.2.3.4:5" or "[2001:db8::1]:5".
std::optional<AddrPort> ParseAddrPort(std::string_view text);

// Splits "host:port" (the host may be in square brackets). Errors read
// "address x: missing port in address" or "address x: too many colons in
// address".
struct HostPort {
    std::string host;
    std::string port;
};
Result<HostPort> SplitHostPort(std::string_view hostport);
// host:port, with an IPv6 host in square brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Resolves "host:port" to one address. `ipv4Only`: only IPv4 answers (an
// IPv4-mapped literal counts as IPv4 and is unmapped). An empty host gives
// the unspecified address. Errors: "lookup x: no such host", "address x:
// no suitable address found", "lookup udp/x: unknown port" and the
// SplitHostPort errors.
Result<AddrPort> ResolveAddr(std::string_view hostport, bool ipv4Only);

// "op: text of the system error", in lower case as the agent prints it.
Error osError(std::string_view op, int err);
// "use of closed network connection"
extern const Error ErrClosed;
// "i/o timeout"
extern const Error ErrTimeout;

// The sockaddr of an address; false for an address the family cannot hold.
bool toSockaddr(const AddrPort& a, bool ipv6Socket, sockaddr_storage& out, unsigned& len);
AddrPort fromSockaddr(const sockaddr_storage& sa);

class UDPConn {
public:
    ~UDPConn();
    UDPConn(const UDPConn&) = delete;
    UDPConn& operator=(const UDPConn&) = delete;

    // Listens on `local`. `dualStack` with an unspecified IPv6 or absent
    // address: one IPv6 socket that also takes IPv4 (falls back to IPv4
    // when the system has no IPv6). Errors read "listen udp 1.2.3.4:5:
    // bind: address already in use".
    static Result<std::unique_ptr<UDPConn>> Listen(const AddrPort& local, bool dualStack = false);
    // An IPv4 socket connected to `remote` ("dial udp ...: ...").
    static Result<std::unique_ptr<UDPConn>> Dial(const AddrPort& remote);

    // Reads one datagram into `buf` (a longer one is cut). IPv4-mapped
    // sources are given as IPv4. ErrClosed once closed; ErrTimeout when the
    // deadline passes.
    Result<std::size_t> ReadFrom(std::span<std::uint8_t> buf, AddrPort& from);
    // For a connected socket.
    Result<std::size_t> Read(std::span<std::uint8_t> buf);
    Error WriteTo(common::ByteView datagram, const AddrPort& to);
    Error Write(common::ByteView datagram);

    // Real-time deadline for the reads that follow; none to wait forever.
    void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> at);
    void SetReadBuffer(int bytes);
    void SetWriteBuffer(int bytes);

    const AddrPort& LocalAddr() const { return local_; }
    // The socket is IPv6 and takes IPv4 as well.
    bool dualStack() const { return ipv6_; }

    // Wakes blocked readers; later calls fail with ErrClosed.
    void Close();
    bool closed() const { return closed_.load(std::memory_order_acquire); }

private:
    UDPConn(int fd, bool ipv6, AddrPort local) : fd_(fd), ipv6_(ipv6), local_(local) {}
    bool waitReadable(Error& err);
    int fd_;
    bool ipv6_;
    AddrPort local_;
    std::atomic<bool> closed_{false};
    std::atomic<std::int64_t> deadlineNs_{0};  // steady nanoseconds; 0 none
};

class TCPConn {
public:
    ~TCPConn();
    TCPConn(const TCPConn&) = delete;
    TCPConn& operator=(const TCPConn&) = delete;

    // Up to buf.size() bytes; 0 at the end of input. ErrClosed once closed.
    Result<std::size_t> Read(std::span<std::uint8_t> buf);
    // Writes everything or fails.
    Error Write(common::ByteView data);
    // Half-close: the other side reads the end of input.
    Error CloseWrite();
    // Wakes blocked calls; later calls fail with ErrClosed.
    void Close();
    bool closed() const { return closed_.load(std::memory_order_acquire); }

    const AddrPort& LocalAddr() const { return local_; }
    const AddrPort& RemoteAddr() const { return remote_; }

    // A connection that holds no socket: reads give the end of input,
    // writes fail, closing does nothing.
    static std::shared_ptr<TCPConn> Placeholder();

private:
    friend class TCPListener;
    friend Result<std::shared_ptr<TCPConn>> DialTCP(const AddrPort&, Duration);
    TCPConn(int fd, AddrPort local, AddrPort remote) : fd_(fd), local_(local), remote_(remote) {}
    int fd_;
    AddrPort local_, remote_;
    std::atomic<bool> closed_{false};
};

class TCPListener {
public:
    ~TCPListener();
    TCPListener(const TCPListener&) = delete;
    TCPListener& operator=(const TCPListener&) = delete;

    // An IPv4 listener ("listen tcp 1.2.3.4:5: bind: address already in use").
    static Result<std::unique_ptr<TCPListener>> Listen(const AddrPort& local);
    // ErrClosed once closed.
    Result<std::shared_ptr<TCPConn>> Accept();
    void Close();
    const AddrPort& Addr() const { return local_; }

private:
    TCPListener(int fd, AddrPort local) : fd_(fd), local_(local) {}
    int fd_;
    AddrPort local_;
    std::atomic<bool> closed_{false};
};

// Connects over IPv4 within `timeout` ("dial tcp 1.2.3.4:5: connect:
// connection refused", "dial tcp 1.2.3.4:5: i/o timeout").
Result<std::shared_ptr<TCPConn>> DialTCP(const AddrPort& remote, Duration timeout);

// A network interface as the candidate lists see it.
struct Interface {
    std::string Name;
    bool Up = false;
    bool Loopback = false;
    std::vector<IP> Addrs;
};
// The system's interfaces in their index order.
std::vector<Interface> Interfaces();

}  // namespace roamwise::gocompat::net
