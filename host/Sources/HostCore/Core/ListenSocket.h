#pragma once
// A TCP listening socket with the eventfd that wakes its accept thread, for
// the host's own servers. The owner decides what a failure means and when to
// try again; this holds the descriptors, binds, runs the accept loop and
// stops it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

namespace tolvane {

// Closes a descriptor the accept loop took.
void closeAccepted(int fd);

// For a connection whose answer is sent and whose write side is shut: reads
// and drops what the client still sends until it closes, `maxBytes` have
// come, `limit` has passed or `cancelled` holds, so that closing with unread
// bytes does not reset the answer away.
void drainUntilClosed(int fd, std::chrono::milliseconds limit, std::size_t maxBytes,
                      const std::function<bool()>& cancelled = {});

class ListenSocket {
public:
    int fd = -1;
    int wake = -1;
    std::thread thread;  // the accept thread, once serving

    ListenSocket() = default;
    ListenSocket(const ListenSocket&) = delete;
    ListenSocket& operator=(const ListenSocket&) = delete;
    // Closes both descriptors; stop() first if the accept thread runs.
    ~ListenSocket();

    // Makes the socket and its wake descriptor: IPv6 that takes IPv4 too, or
    // IPv4 when `bindAddress` is an IPv4 address or the machine has no IPv6.
    // Throws std::system_error.
    void open(const std::string& bindAddress);
    // 0, or the errno of bind or listen (EINVAL for an address that parses
    // as neither family).
    int bindAndListen(std::uint16_t port, const std::string& bindAddress, int backlog);
    // The bound port, 0 when unknown.
    std::uint16_t localPort() const;

    // Takes connections on the calling thread, named `threadName`, until
    // woken. `accepted` gets each new descriptor and returns false when the
    // owner is gone (having closed it); `failed` hears why the socket cannot
    // serve any more. Running out of descriptors or memory pauses briefly.
    void acceptLoop(const std::string& threadName, const std::function<bool(int)>& accepted,
                    const std::function<void(std::error_code)>& failed);
    // Wakes the accept loop and waits for it (from the loop itself, lets it
    // go).
    void stop();
};

// Runs `l`'s accept loop for an owner held weakly: Owner::accepted(fd) takes
// each connection and Owner::failed(l, error) hears a failure; once the owner
// is gone, the loop closes what it took and ends.
template <class Owner, class Socket>
void acceptFor(const std::weak_ptr<Owner>& weak, const std::shared_ptr<Socket>& l, const std::string& threadName) {
    l->acceptLoop(
        threadName,
        [&](int fd) {
            auto self = weak.lock();
            if (!self) {
                closeAccepted(fd);
                return false;
            }
            self->accepted(fd);
            return true;
        },
        [&](std::error_code error) {
            if (auto self = weak.lock()) self->failed(l, error);
        });
}

}  // namespace tolvane
