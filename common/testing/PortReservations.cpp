/*
 * Finds one offset that, added to a list of base ports, gives ports free for this test and kept
 * from others running at the same time. Each port stands for one byte of a shared lock file:
 * reserve() locks the bytes of a candidate set, then checks by binding that no other program uses
 * the ports. `held_` records what this object has, since its own locks never refuse it, and
 * `next_` where the next search begins. reservedPortOffset() wraps one such object for the whole
 * process and retries for a while.
 */
#include "common/testing/PortReservations.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace common::testing {

namespace {

// Whether a socket of `type` can be bound to the port on every address of
// both families (a dual-stack socket; IPv4 alone where there is no IPv6).
bool bindable(int type, std::uint16_t port) {
    // Once an IPv6 socket can be made, its bind alone decides; the IPv4 part runs only where
    // making one fails. The socket is closed again at once, so it is the file lock, not the bind,
    // that keeps the port reserved.
    int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        const int zero = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_any;
        const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

int openLockFile(const std::filesystem::path& path) {
    // Opened without O_CREAT first: in a sticky folder such as /tmp the
    // kernel may refuse O_CREAT on a file another user made.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        // Every user's tests share the machine's ports.
        if (fd >= 0) ::fchmod(fd, 0666);
    }
    if (fd < 0) {
        throw std::runtime_error("can't open the test port lock file " + path.string() + ": " +
                                 std::strerror(errno));
    }
    return fd;
}

}  // namespace

// Ports above the kernel's local range are not handed out to outgoing connections. A range of
// 32768 to 60999 leaves 4536 ports above it and gives 61000; one ending at 65000 leaves 535, too
// few, and gives 49152, as does an unreadable file.
std::uint16_t PortReservations::lowestPortAboveLocalPorts() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0, high = 0;
    if (in >> low >> high && high >= 0 && 65535 - high >= 1000) return static_cast<std::uint16_t>(high + 1);
    return 49152;
}

PortReservations::PortReservations(Options options) : options_(std::move(options)) {
    fd_ = openLockFile(options_.lockFile);
}

PortReservations::~PortReservations() {
    // Closing the file gives every lock of this object back.
    ::close(fd_);
}

// Does not wait: a byte locked elsewhere gives false. The lock belongs to the open file, not the
// process, so two objects in one process also exclude each other. Such locks need `l_pid` to be
// zero, which the empty braces see to. The byte may lie past the file's end, so nothing is ever
// written.
bool PortReservations::lock(std::uint16_t port, bool take) {
    struct flock l {};
    l.l_type = take ? F_WRLCK : F_UNLCK;
    l.l_whence = SEEK_SET;
    l.l_start = port;
    l.l_len = 1;
    return ::fcntl(fd_, F_OFD_SETLK, &l) == 0;
}

std::optional<std::uint16_t> PortReservations::reserve(std::span<const std::uint16_t> bases) {
    std::vector<std::uint16_t> ports(bases.begin(), bases.end());
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    if (ports.empty()) return std::nullopt;
    // The lowest base bounds the offset from below, the highest from above. With ports 61000 to
    // 65535 allowed and bases 5000 and 5010, offsets run from 56000 to 60525, which makes 4526
    // candidates.
    const int first = std::max(0, int(options_.lowestPort) - ports.front());
    const int last = int(options_.highestPort) - ports.back();
    if (last < first) return std::nullopt;
    const int count = last - first + 1;

    std::lock_guard guard(mutex_);
    if (!next_) {
        int start = 0;
        if (options_.randomStart) start = int(std::random_device{}() % unsigned(count));
        next_ = first + start;
    }
    // `next_` may come from a call with other bases and lie outside this range. Adding `count`
    // before the second modulo lifts a negative remainder: with first 100, count 10 and next 95,
    // -5 becomes 5, so the search begins at 105.
    const int start = ((*next_ - first) % count + count) % count;
    for (int tried = 0; tried < count; ++tried) {
        const int offset = first + (start + tried) % count;
        // An earlier offset of this object: its own locks would not refuse it.
        const bool ours = std::any_of(ports.begin(), ports.end(),
                                      [&](std::uint16_t base) { return held_.count(base + offset) != 0; });
        // Going on would also be harmful: if a later port were refused, the unlocking below would
        // give up a lock held since an earlier call.
        if (ours) continue;
        std::size_t taken = 0;
        while (taken < ports.size() && lock(static_cast<std::uint16_t>(ports[taken] + offset), true)) ++taken;
        // Binding is tried only with every lock held, so tests that share the lock file do not
        // disturb each other's trial binds. TCP and UDP must both be free.
        bool free = taken == ports.size();
        for (std::size_t i = 0; free && i < ports.size(); ++i) {
            const auto port = static_cast<std::uint16_t>(ports[i] + offset);
            free = bindable(SOCK_STREAM, port) && bindable(SOCK_DGRAM, port);
        }
        if (!free) {
            // Only the first `taken` ports were locked: if the second of three was refused, just
            // the first is unlocked.
            for (std::size_t i = 0; i < taken; ++i) lock(static_cast<std::uint16_t>(ports[i] + offset), false);
            continue;
        }
        for (const auto base : ports) held_.insert(static_cast<std::uint16_t>(base + offset));
        // The next search starts past this offset; one beyond the last wraps round to the first.
        next_ = offset + 1;
        return static_cast<std::uint16_t>(offset);
    }
    return std::nullopt;
}

std::set<std::uint16_t> PortReservations::held() const {
    std::lock_guard guard(mutex_);
    return held_;
}

std::uint16_t reservedPortOffset(std::span<const std::uint16_t> bases) {
    // Static, so the reservations last until the process exits and all callers share one `held_`.
    static PortReservations reservations;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        // An empty result may be temporary, as other tests end and give ports back, so it is
        // retried every 100 ms for about a minute. Bases that are empty or can't fit the range
        // give the same result, and so reach the throw only after that wait.
        if (const auto offset = reservations.reserve(bases)) return *offset;
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("no free test ports: every offset is reserved by other tests or in use");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace common::testing
