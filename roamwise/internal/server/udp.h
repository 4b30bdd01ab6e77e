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

    // Reads up to `count` datagrams that are waiting (blocking for the
    // first) into `bufs` (each `bufSize` bytes; longer datagrams are cut),
    // with their lengths and senders. Gives how many, or -1 once the socket
    // has been shut down or fails. One system call for a burst of
    // datagrams; they are handled one after another, in arrival order.
    int readBatch(std::uint8_t* bufs, std::size_t bufSize, long* lens, Addr* from, int count);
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

namespace roamwise::server {

// The reader loop of a server socket: datagrams of up to 2048 bytes, read
// a burst at a time and handed to `fn` one after another, each to
// completion, until the socket is shut down.
class ReadLoop {
public:
    static constexpr int Batch = 32;
    static constexpr std::size_t BufSize = 2048;

    template <class Fn>
    void run(UDPConn& conn, Fn&& fn) {
        for (;;) {
            const int n = conn.readBatch(bufs_.get(), BufSize, lens_, from_, Batch);
            if (n < 0) return;
            for (int i = 0; i < n; ++i)
                fn(common::ByteView(bufs_.get() + std::size_t(i) * BufSize, std::size_t(lens_[i])), from_[i]);
        }
    }

private:
    std::unique_ptr<std::uint8_t[]> bufs_{new std::uint8_t[Batch * BufSize]};
    long lens_[Batch];
    Addr from_[Batch];
};

}  // namespace roamwise::server
