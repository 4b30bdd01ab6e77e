/*
 * Runs one UDP port that learns its client's address from incoming pings and sends datagrams to
 * that address. create binds the socket and starts a receive thread, which records the sender of
 * an accepted ping in one atomic word; send reads that word and does nothing until it is set. The
 * socket descriptor is guarded by fdLock_: receiving and sending share the lock, and close takes
 * it exclusively before releasing the descriptor. The thread holds only a weak reference between
 * receives, so it does not keep an abandoned endpoint alive.
 */
#include "HostCore/Streaming/UDPEndpoint.h"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "HostCore/Core/HostError.h"
#include "HostCore/Core/PortOwner.h"
#include "common/IPAddress.h"
#include "common/Log.h"
#include "common/Thread.h"

namespace tolvane {

namespace {

constexpr const char* kUDPEndpointCategory = "udp";
constexpr std::size_t kReceiveBuffer = 2048;
// The longest pause between two tries at sending one datagram.
constexpr int kWritableWaitMs = 2;

std::string portPrefix(std::uint16_t port) {
    return "port " + std::to_string(port) + ": ";
}

// An IPv4 socket address as one word, for an atomic: the address (network
// order) in bits 0-31, the port (network order) in bits 32-47, and bit 48
// set, so that 0 is no address.
constexpr std::uint64_t kClientKnown = std::uint64_t{1} << 48;

std::uint64_t packClient(const sockaddr_in& address) {
    return kClientKnown | (std::uint64_t{address.sin_port} << 32) | address.sin_addr.s_addr;
}

// After the shift the marker sits at bit 16, and the cast to a 16-bit port drops it. The second
// cast likewise keeps just the low 32 bits, the address.
std::optional<sockaddr_in> unpackClient(std::uint64_t word) {
    if (!(word & kClientKnown)) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = static_cast<in_port_t>(word >> 32);
    address.sin_addr.s_addr = static_cast<in_addr_t>(word);
    return address;
}

}  // namespace

common::StatusOr<std::shared_ptr<UDPEndpoint>> UDPEndpoint::create(std::uint16_t port,
                                                                   const std::optional<std::string>& localIP,
                                                                   int sendBuffer, int tos,
                                                                   const std::optional<std::string>& expectedIP) {
    std::optional<std::string> expected = expectedIP ? common::ipv4Text(*expectedIP) : std::nullopt;

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return common::Status::fromErrno("could not create a UDP socket", EIO);

    // No SO_REUSEADDR: on Linux it would let this socket share a port that
    // another process is using, hiding the conflict.
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    // A tos of 0 leaves the system's default marking in place.
    if (tos != 0) ::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);

    std::optional<std::string> bound;
    const std::optional<std::string> local = localIP ? common::ipv4Text(*localIP) : std::nullopt;
    if (local && *local != "0.0.0.0") {
        ::inet_pton(AF_INET, local->c_str(), &addr.sin_addr);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            bound = local;
        } else {
            Log::warn(kUDPEndpointCategory, portPrefix(port) + "could not bind to " + *local + " (" + std::strerror(errno) +
                                     "); using any address");
        }
    }
    // A failed bind leaves the socket unbound, so the same descriptor can be tried again with the
    // wildcard address. Only a failure here is returned to the caller.
    if (!bound) {
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            // Saved first, because closing the descriptor may overwrite errno.
            const int error = errno;
            ::close(fd);
            if (error == EADDRINUSE) {
                return HostError::portInUse(port, PortTransport::udp, PortOwner::lookup(port, PortTransport::udp))
                    .asStatus();
            }
            return HostError::bindFailed(port, error).asStatus();
        }
    }

    // Receives give up after 200 ms, so the thread regularly gets back to checking whether it
    // should stop, even when no datagram arrives.
    timeval timeout{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    std::shared_ptr<UDPEndpoint> endpoint(new UDPEndpoint(port, fd, std::move(bound), std::move(expected)));
    // The thread gets a weak pointer. A shared one would keep the endpoint alive for as long as
    // the thread ran, and its destructor could not end the thread.
    endpoint->thread_ = std::thread(&UDPEndpoint::run, std::weak_ptr<UDPEndpoint>(endpoint));
    common::nameThread(endpoint->thread_, "udp." + std::to_string(port));
    return endpoint;
}

UDPEndpoint::UDPEndpoint(std::uint16_t port, int fd, std::optional<std::string> boundIP,
                         std::optional<std::string> expected)
    : port_(port), boundIP_(std::move(boundIP)), fd_(fd), expected_(std::move(expected)) {}

UDPEndpoint::~UDPEndpoint() {
    close();
    if (thread_.joinable()) {
        // The last holder may be the receive thread itself, finishing.
        if (thread_.get_id() == std::this_thread::get_id()) {
            // A thread cannot join itself, and destroying a std::thread that is still joinable
            // ends the process. Detaching is fine for run, which afterwards touches only its own
            // weak pointer, finds it expired and returns.
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

// Static in effect: the strong reference lasts for one pass only. If the other holders let go
// during that pass, the endpoint is destroyed on this thread.
void UDPEndpoint::run(std::weak_ptr<UDPEndpoint> weak) {
    for (;;) {
        auto self = weak.lock();
        if (!self || !self->receiveOnce()) return;
    }
}

// Handles at most one datagram. False means the thread should end; a timeout, a receive error or
// an unwanted datagram returns true so that the loop goes on.
bool UDPEndpoint::receiveOnce() {
    if (!running_.load(std::memory_order_acquire)) return false;
    std::uint8_t buf[kReceiveBuffer];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ssize_t n;
    {
        // Held during the wait so that close cannot release the descriptor, and the system reuse
        // its number, in the middle of the call. Being shared, it does not hold up send.
        std::shared_lock fdLock(fdLock_);
        if (fd_ < 0) return false;
        n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    }
    if (n <= 0 || from.sin_family != AF_INET) return true;
    // A ping is either the four bytes "PING" or a datagram of exactly 20 bytes, whatever it
    // contains.
    const bool ping = (n == 4 && std::memcmp(buf, "PING", 4) == 0) || n == 20;
    if (!ping) return true;

    const std::string sender = dotted(from);
    // This thread alone writes the client, so what it reads here stays true.
    const std::optional<sockaddr_in> known = unpackClient(client_.load(std::memory_order_relaxed));
    // With an expected address, only that address is accepted. Without one, the first sender
    // becomes the client and later pings must come from the same address. Ports are not compared,
    // so a client that moves from port 5000 to 5001 is followed to the new one.
    const bool accepted = expected_ ? sender == *expected_ : !known || sender == dotted(*known);
    if (!accepted) {
        // fetch_add returns the count before the increment, so only the first ignored ping is
        // logged and the rest are just counted.
        if (ignoredPings_.fetch_add(1, std::memory_order_relaxed) == 0)
            Log::warn(kUDPEndpointCategory, portPrefix(port_) + "ignoring pings from " + sender + ", which is not the client");
        return true;
    }
    // Stored before the callback runs, so the callback can already send to the client.
    client_.store(packClient(from), std::memory_order_release);
    if (!known) {
        Log::info(kUDPEndpointCategory, portPrefix(port_) + "client at " + sender + ":" + std::to_string(ntohs(from.sin_port)) +
                                 ", sending from " + boundIP_.value_or("any address"));
        // The loaded shared pointer keeps the function alive if setOnFirstPing replaces it during
        // the call. It runs on the receive thread without fdLock_, and pings wait until it
        // returns.
        if (const auto callback = onFirstPing_.load()) (*callback)();
    }
    return true;
}

// An empty function is stored as a null pointer, which the receive thread checks for. A callback
// set after the first accepted ping is not called for that ping.
void UDPEndpoint::setOnFirstPing(std::function<void()> callback) {
    onFirstPing_.store(callback ? std::make_shared<const std::function<void()>>(std::move(callback)) : nullptr);
}

std::optional<sockaddr_in> UDPEndpoint::client() const {
    return unpackClient(client_.load(std::memory_order_acquire));
}

bool UDPEndpoint::hasClient() const {
    return client_.load(std::memory_order_acquire) != 0;
}

std::uint64_t UDPEndpoint::ignoredPings() const {
    return ignoredPings_.load(std::memory_order_relaxed);
}

// Reading and clearing are one step for each counter, so a failure counted at the same moment
// lands in this result or the next and is not lost.
UDPEndpoint::SendCounters UDPEndpoint::takeSendCounters() {
    return SendCounters{sendFailures_.exchange(0), sendRetries_.exchange(0)};
}

// Tries until the datagram is sent, a different kind of error occurs or maxSends is reached. There
// is no wait after the last try: with a limit of 3 there would be three attempts and two waits.
UDPEndpoint::Outcome UDPEndpoint::sendWithRetries(const std::function<int()>& attempt,
                                                  const std::function<void()>& waitWritable) {
    Outcome outcome;
    for (int sends = 1;; ++sends) {
        const int error = attempt();
        if (error == 0) {
            outcome.sent = true;
            return outcome;
        }
        // Only a full buffer is worth waiting for; any other error ends the attempts at once.
        if (error != ENOBUFS && error != EAGAIN && error != EWOULDBLOCK) return outcome;
        outcome.retried = true;
        if (sends == maxSends) return outcome;
        waitWritable();
    }
}

void UDPEndpoint::send(common::ByteView datagram) {
    const std::optional<sockaddr_in> to = client();
    if (!to) return;
    // Kept through all tries and waits, so the descriptor stays valid for each of them and close
    // has to wait for this send to finish.
    std::shared_lock fdLock(fdLock_);
    if (fd_ < 0) return;
    const int fd = fd_;
    // Never block in the kernel: a full socket is the retry rule's business.
    const auto outcome = sendWithRetries(
        [&] {
            const ssize_t n = ::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                       reinterpret_cast<const sockaddr*>(&*to), sizeof *to);
            return n < 0 ? errno : 0;
        },
        [&] {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, kWritableWaitMs);
        });
    // Counted once per datagram however many tries it took. One that met a full buffer and was
    // still not sent adds to both counters.
    if (outcome.retried) ++sendRetries_;
    if (!outcome.sent) ++sendFailures_;
}

// The order matters: the flag is cleared first so that the woken thread stops, then the thread is
// joined, and only then is the descriptor closed. A shared lock is enough for the shutdown; an
// exclusive one would have to wait for the very receive it is meant to wake.
void UDPEndpoint::close() {
    running_.store(false, std::memory_order_release);
    {
        // Wakes a receive that is waiting for a datagram.
        std::shared_lock fdLock(fdLock_);
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    // Skipped on the receive thread itself, which happens when the callback or the last release of
    // the endpoint leads here.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    std::unique_lock fdLock(fdLock_);
    if (fd_ >= 0) {
        ::close(fd_);
        // Marks the socket as gone: later sends return early, a receive reports the end, and a
        // second close finds nothing to release.
        fd_ = -1;
    }
}

std::string UDPEndpoint::dotted(const sockaddr_in& address) {
    return common::dottedIPv4(address.sin_addr.s_addr);
}

}  // namespace tolvane
