#pragma once
// The UDP side of the microphone session server: one socket on the
// microphone port with a receive thread of its own, and the per-peer
// connections that the server keeps (one per remote address and port). The
// receive thread hands every datagram, with its sender, to a handler; the
// server posts it to its network queue. Replies go out through the same
// socket, addressed to the peer.
//
// Without loopbackOnly the socket listens on every address, IPv6 and IPv4
// alike where the system has IPv6. It does not share its port: a port that
// another socket holds fails the listener.

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/Bytes.h"

namespace vxl {

// A remote endpoint.
struct PeerAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    // Address and port as text ("192.0.2.7:50000", "[2001:db8::1]:50000");
    // unique per remote address and port.
    std::string key() const;
};

// The listening socket; shared by the listener and its connections so that
// replies can still be sent while a connection lives.
class UDPSocket {
public:
    explicit UDPSocket(int fd) : fd_(fd) {}
    ~UDPSocket();
    UDPSocket(const UDPSocket&) = delete;
    UDPSocket& operator=(const UDPSocket&) = delete;
    int fd() const { return fd_; }
    // One datagram; errors are the caller's to ignore.
    bool send(common::ByteView datagram, const PeerAddress& to) const;

private:
    int fd_;
};

class UDPListener {
public:
    struct Handlers {
        // Every received datagram (on the receive thread).
        std::function<void(const PeerAddress&, common::Bytes)> datagram;
        // The socket is bound and receiving.
        std::function<void(std::uint16_t port)> ready;
        // Binding or receiving failed (errno); nothing is received afterwards.
        std::function<void(int error)> failed;
    };

    // Makes the socket; nothing (with `error` set to errno) when the system
    // refuses.
    static std::unique_ptr<UDPListener> create(bool loopbackOnly, int& error);
    // Stops the receive thread.
    ~UDPListener();
    UDPListener(const UDPListener&) = delete;
    UDPListener& operator=(const UDPListener&) = delete;

    // Binds to the port (0: any) and starts receiving. Readiness or failure
    // is reported through the handlers, from the receive thread.
    void start(std::uint16_t port, Handlers handlers);
    // Stops receiving and waits for the receive thread; the handlers are not
    // called afterwards. Connections may still send.
    void cancel();
    // The bound port, once bound.
    std::optional<std::uint16_t> port() const;
    const std::shared_ptr<UDPSocket>& socket() const { return socket_; }

    // What the receive thread uses; it holds its own reference, so a
    // listener cancelled from its own handler can go while the thread ends.
    struct Inner;

private:
    explicit UDPListener(std::shared_ptr<Inner> inner);

    std::shared_ptr<UDPSocket> socket_;
    std::shared_ptr<Inner> inner_;
    std::thread thread_;
};

// One remote endpoint that sent to the listener. Replies go out on the
// listener's socket. Cancelling ends it; its end is reported once to the
// state handler the server installed.
class PeerConnection {
public:
    PeerConnection(std::shared_ptr<UDPSocket> socket, PeerAddress remote);

    const PeerAddress& remote() const { return remote_; }
    bool isCancelled() const { return cancelled_; }
    // Sends one datagram (nothing once cancelled); errors are ignored.
    void send(common::ByteView datagram) const;
    // Marks it ended; returns true the first time.
    bool cancel();

private:
    std::shared_ptr<UDPSocket> socket_;
    PeerAddress remote_;
    bool cancelled_ = false;
};

}  // namespace vxl
