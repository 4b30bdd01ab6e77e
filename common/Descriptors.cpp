/*
 * Passes open descriptors between processes over a Unix socket pair, and puts bytes in memory
 * files that can no longer change. The sender packs descriptors into a control message beside the
 * data. The receiver gives each one an owner before it judges the message, so a refusal closes
 * them simply by returning. Both sides size their control buffers by maxMessageFds.
 */
#include "common/Descriptors.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace common {

// The destructor and move assignment come through here too. The new descriptor must not be the one
// already held, which is closed first.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

namespace descriptors {

StatusOr<std::pair<UniqueFd, UniqueFd>> channel() {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return Status::fromErrno("couldn't make a descriptor channel");
    return std::pair<UniqueFd, UniqueFd>(UniqueFd(ends[0]), UniqueFd(ends[1]));
}

Status send(int socket, ByteView bytes, std::span<const int> fds) {
    // Empty messages are refused because the reader takes zero bytes as the peer's close.
    if (bytes.empty() || bytes.size() > maxMessageBytes || fds.size() > maxMessageFds)
        return Status::invalidArgument("a message of " + std::to_string(bytes.size()) + " bytes and " +
                                       std::to_string(fds.size()) + " descriptors doesn't fit the channel");
    struct iovec part {
        const_cast<std::uint8_t*>(bytes.data()), bytes.size()
    };
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * maxMessageFds)] = {};
    struct msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (!fds.empty()) {
        message.msg_control = control;
        // CMSG_SPACE counts the padding after the data and sizes the buffer; CMSG_LEN leaves it
        // out and goes in the header. On 64-bit Linux three descriptors give 32 and 28.
        message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        struct cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
    }
    for (;;) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, which would
        // by default end the process.
        const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(bytes.size())) return {};
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0) return Status::fromErrno("couldn't send on the descriptor channel");
        return Status::failed("the descriptor channel took part of a message");
    }
}

StatusOr<Message> receive(int socket, std::size_t maxBytes, std::size_t maxFds, int timeoutMs) {
    maxBytes = std::min(maxBytes, maxMessageBytes);
    maxFds = std::min(maxFds, maxMessageFds);
    struct pollfd ready {
        socket, POLLIN, 0
    };
    for (;;) {
        // A hang-up also ends the wait, so a closed peer is found by the read below.
        const int n = ::poll(&ready, 1, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Status::fromErrno("couldn't wait on the descriptor channel");
        if (n == 0) return Status::timedOut("nothing came on the descriptor channel");
        break;
    }
    // One byte more than taken, so that a longer message shows as cut; room
    // for every descriptor the sender may pass, so that none is lost unseen.
    Message out;
    out.bytes.resize(maxBytes + 1);
    struct iovec part {
        out.bytes.data(), out.bytes.size()
    };
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * maxMessageFds)] = {};
    struct msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t got = 0;
    do {
        // Sets close-on-exec as the descriptors are installed, leaving no gap in which another
        // thread could fork and exec with them open.
        got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return Status::fromErrno("couldn't read the descriptor channel");
    // Must come before the checks below: until a descriptor is in `out`, nothing would close it on
    // an early return.
    for (struct cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        // The inverse of CMSG_LEN: on 64-bit Linux (28 - 16) / 4 gives 3 descriptors.
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            out.fds.emplace_back(fd);
        }
    }
    if (got == 0 && out.fds.empty()) return Status::unavailable("the other end closed the descriptor channel");
    if (got == 0) return Status::invalidArgument("an empty message on the descriptor channel");
    // With maxBytes 8 the buffer holds 9: a 9-byte message fits without MSG_TRUNC and is caught by
    // its length, a longer one by the flag.
    if (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC) || static_cast<std::size_t>(got) > maxBytes)
        return Status::invalidArgument("a message too large for the descriptor channel");
    if (out.fds.size() > maxFds)
        return Status::invalidArgument("a message with " + std::to_string(out.fds.size()) +
                                       " descriptors, more than the channel takes");
    out.bytes.resize(static_cast<std::size_t>(got));
    return out;
}

StatusOr<UniqueFd> sealedBytes(const std::string& name, ByteView bytes) {
    // Without MFD_ALLOW_SEALING the file would refuse the seals added below.
    UniqueFd fd(::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) return Status::fromErrno("couldn't make a memory file");
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::write(fd.get(), bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Status::fromErrno("couldn't fill a memory file");
        at += static_cast<std::size_t>(n);
    }
    // Sealing comes last, since F_SEAL_WRITE would block the filling. The writes left the offset
    // at the end, and a descriptor passed on shares it, so it is rewound. F_SEAL_SEAL then fixes
    // the set of seals.
    if (::lseek(fd.get(), 0, SEEK_SET) != 0 ||
        ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return Status::fromErrno("couldn't seal a memory file");
    return fd;
}

// For a memory file, opening this path gives a fresh offset at 0, so several readers don't disturb
// each other.
std::string selfPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace descriptors
}  // namespace common
