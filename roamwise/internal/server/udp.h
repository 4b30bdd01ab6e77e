#pragma once
// IPv4 UDP sockets of the server: one blocking socket per listen address,
// read by one task and written by any.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/Bytes.h"
#include "roamwise/internal/gocompat/errors.h"

namespace roamwise::server {

// An IPv4 address and port; `ip` in host byte order.
struct Addr {
    std::uint32_t ip = 0;
    std::uint16_t port = 0;

    // "a.b.c.d:port"
    std::string String() const;
    friend bool operator==(const Addr&, const Addr&) = default;
};

// "host:port" with an IPv4 literal, a name that resolves to IPv4, or an
// empty host (every address). The host may be in square brackets.
gocompat::Result<Addr> ResolveUDPAddr(std::string_view address);

class UDPConn {
public:
    ~UDPConn();
    UDPConn(const UDPConn&) = delete;
    UDPConn& operator=(const UDPConn&) = delete;

    // Reads one datagram into `buf` (a longer one is cut to its size).
    // Gives the length, or -1 once the socket has been shut down or fails.
    long readFrom(std::span<std::uint8_t> buf, Addr& from);
    // Sends one datagram; false when the kernel refused it.
    bool writeTo(common::ByteView datagram, const Addr& to);

    const Addr& localAddr() const { return local_; }
    // localAddr().String(), made once.
    const std::string& localAddrText() const { return localText_; }

    // Wakes a blocked reader; every later read gives -1. The descriptor is
    // closed by the destructor, after the reader is gone.
    void shutdown();
    bool isShutdown() const { return shut_.load(std::memory_order_acquire); }

private:
    friend gocompat::Result<std::unique_ptr<UDPConn>> listenUDP(std::string_view address);
    explicit UDPConn(int fd, Addr local);
    int fd_;
    Addr local_;
    std::string localText_;
    std::atomic<bool> shut_{false};
};

// The socket buffers of every server socket.
inline constexpr int SocketBufferBytes = 8 * 1024 * 1024;

// Resolves `address` as IPv4, listens on it as IPv4 UDP and sets the
// receive and send buffers to 8 MiB.
gocompat::Result<std::unique_ptr<UDPConn>> listenUDP(std::string_view address);

// "op: text of errno" with the text in lower case, as the agent writes
// system errors.
gocompat::Error osError(std::string_view op, int err);

}  // namespace roamwise::server
