#pragma once
// One host port of a media stream: an IPv4 UDP socket whose receive thread
// ("udp.<port>") learns where the client is from its pings ("PING", or any
// 20-byte datagram, from the expected address), and the one send path the
// video and audio senders write their datagrams through.
//
// Threads: the receive thread is the only writer of the client's address;
// senders on any thread read it as one atomic word, so a datagram's send
// takes no lock but the socket's shared one.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>

#include "HostCore/Media/DatagramSink.h"
#include "common/Bytes.h"
#include "common/Status.h"

namespace tolvane {

// Must be owned by a std::shared_ptr (see create). The receive thread holds
// the endpoint only while it handles one datagram, so an endpoint that
// nobody holds any more stops within one receive time-out; close() stops it
// at once and frees the port.
class UDPEndpoint final : public DatagramSink, public std::enable_shared_from_this<UDPEndpoint> {
public:
    // Sends of one datagram, in all, when the socket has no room.
    static constexpr int maxSends = 8;

    // Opens, configures and binds the socket and starts the receive thread.
    // When the port cannot be bound, the status of HostError::portInUse
    // (naming the owner when it can be found) or of HostError::bindFailed;
    // when no socket can be made, EIO's ("could not create a UDP socket:
    // Input/output error" as its text).
    static common::StatusOr<std::shared_ptr<UDPEndpoint>> create(std::uint16_t port,
                                                                 const std::optional<std::string>& localIP,
                                                                 int sendBuffer, int tos,
                                                                 const std::optional<std::string>& expectedIP);
    ~UDPEndpoint() override;
    UDPEndpoint(const UDPEndpoint&) = delete;
    UDPEndpoint& operator=(const UDPEndpoint&) = delete;

    // Writes one datagram to the client. Dropped silently while no client is
    // known. When the socket has no room (ENOBUFS, EAGAIN) it waits up to
    // 2 ms for room and tries again, up to maxSends sends; a datagram still
    // refused, or refused for any other reason, counts as a failure.
    void send(common::ByteView datagram) override;
    // True once a ping has been accepted.
    bool hasClient() const override;

    // Stops the receive thread and closes the socket. Idempotent.
    void close();

    // Called once, on the receive thread, after the first accepted ping (a
    // callback set after that ping is not called). Any thread.
    void setOnFirstPing(std::function<void()> callback);

    std::uint16_t port() const { return port_; }
    // The local address the socket is bound to; empty for any address.
    const std::optional<std::string>& boundIP() const { return boundIP_; }
    std::optional<sockaddr_in> client() const;
    std::uint64_t ignoredPings() const;

    struct SendCounters {
        std::uint64_t failures = 0;
        std::uint64_t retries = 0;
    };
    // Datagrams given up and datagrams that needed a retry since the last
    // call; both reset to 0.
    SendCounters takeSendCounters();

    // Dotted text of an IPv4 socket address; empty when it cannot be formatted.
    static std::string dotted(const sockaddr_in& address);

    // The retry rule on its own: `attempt` sends once and answers 0 or an
    // errno value; `waitWritable` waits up to 2 ms for room. Answers whether
    // the datagram went out and whether it needed a retry.
    struct Outcome {
        bool sent = false;
        bool retried = false;
    };
    static Outcome sendWithRetries(const std::function<int()>& attempt, const std::function<void()>& waitWritable);

private:
    UDPEndpoint(std::uint16_t port, int fd, std::optional<std::string> boundIP, std::optional<std::string> expected);
    static void run(std::weak_ptr<UDPEndpoint> weak);
    // Handles at most one datagram; false once the loop should stop.
    bool receiveOnce();

    const std::uint16_t port_;
    const std::optional<std::string> boundIP_;

    // Guards the socket's life: senders hold it shared, close() exclusively.
    std::shared_mutex fdLock_;
    int fd_;

    // The client's address as one word (see packClient); 0 while none is
    // known. Written by the receive thread only.
    std::atomic<std::uint64_t> client_{0};
    std::atomic<bool> running_{true};
    const std::optional<std::string> expected_;
    std::atomic<std::uint64_t> ignoredPings_{0};  // written by the receive thread only
    std::atomic<std::shared_ptr<const std::function<void()>>> onFirstPing_;

    std::atomic<std::uint64_t> sendFailures_{0};
    std::atomic<std::uint64_t> sendRetries_{0};

    std::thread thread_;
};

}  // namespace tolvane
