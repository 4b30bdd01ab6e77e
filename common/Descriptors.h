#pragma once
// Descriptors handed between processes: an owned descriptor (`UniqueFd`),
// a channel of whole messages with descriptors riding along (a socketpair
// of SOCK_SEQPACKET sockets, each message one datagram, the descriptors
// passed with SCM_RIGHTS), and bytes held in a sealed memory file, which a
// process that may open no file by path can still read as
// /proc/self/fd/<n>.
//
// A received message is taken whole or not at all: one larger than the
// reader's limit, or carrying more descriptors than it takes, is refused and
// every descriptor that came with it closed. Every descriptor made or
// received here is close-on-exec.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/Bytes.h"
#include "common/Status.h"

namespace common {

// One descriptor, closed when its holder goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

namespace descriptors {

// The most bytes and descriptors one message may carry.
inline constexpr std::size_t maxMessageBytes = 4096;
inline constexpr std::size_t maxMessageFds = 8;

// A message as received: its bytes and the descriptors that came with it.
struct Message {
    Bytes bytes;
    std::vector<UniqueFd> fds;
};

// Two connected ends of a channel.
StatusOr<std::pair<UniqueFd, UniqueFd>> channel();

// Sends `bytes` (1 ... maxMessageBytes) with `fds` (at most maxMessageFds;
// the caller keeps its own) as one message; waits while the peer's queue is
// full.
Status send(int socket, ByteView bytes, std::span<const int> fds = {});

// The next message, waiting at most `timeoutMs` (negative: without end).
// Fails (closing what came) when the message is empty or larger than
// `maxBytes`, carries more than `maxFds` descriptors, or its descriptors were
// cut; unavailable when the peer closed its end; timedOut when nothing came.
StatusOr<Message> receive(int socket, std::size_t maxBytes, std::size_t maxFds, int timeoutMs = -1);

// `bytes` in a memory file sealed against change, at offset 0; named
// `name` (for /proc's listings only).
StatusOr<UniqueFd> sealedBytes(const std::string& name, ByteView bytes);
// The path through which this process opens its descriptor `fd` anew.
std::string selfPath(int fd);

}  // namespace descriptors
}  // namespace common
