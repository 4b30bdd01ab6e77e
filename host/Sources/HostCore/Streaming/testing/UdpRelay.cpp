/*
 * Relays datagrams between a client and a target on the loopback address with a single thread. The
 * constructor binds a front socket for the client, connects a back socket to the target and starts
 * run(), which passes datagrams both ways and notes the size and TOS byte of those from the
 * target. The getters read these notes under the mutex.
 */
#include "HostCore/Streaming/testing/UdpRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tolvane::testing {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

}  // namespace

UdpRelay::UdpRelay(std::uint16_t targetPort) {
    front_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    back_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    auto any = loopback(0);
    auto target = loopback(targetPort);
    // Makes the kernel attach the TOS byte to each datagram received on the back socket; run()
    // finds it among the control messages.
    const int on = 1;
    if (front_ < 0 || back_ < 0 || ::bind(front_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        ::connect(back_, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 ||
        ::setsockopt(back_, IPPROTO_IP, IP_RECVTOS, &on, sizeof on) != 0) {
        throw std::runtime_error("relay set-up failed");
    }
    // The socket was bound to port 0, so only getsockname can tell which port the kernel chose.
    socklen_t len = sizeof any;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&any), &len);
    port_ = ntohs(any.sin_port);
    thread_ = std::thread([this] { run(); });
}

UdpRelay::~UdpRelay() {
    // run() notices the flag after at most one 20 ms poll without traffic; the sockets are closed
    // only after the join, as the thread uses them until then.
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
}

std::size_t UdpRelay::largestFromTarget() const {
    std::lock_guard lock(mutex_);
    return largest_;
}

std::optional<int> UdpRelay::tosFromTarget() const {
    std::lock_guard lock(mutex_);
    return tos_;
}

void UdpRelay::run() {
    std::optional<sockaddr_in> client;
    std::uint8_t buf[65536];
    while (!stop_) {
        pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
        if (::poll(fds, 2, 20) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(front_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n >= 0) {
                // The latest sender counts as the client and gets the target's answers. What the
                // target sends before any client has spoken is measured but not forwarded.
                client = from;
                ::send(back_, buf, static_cast<std::size_t>(n), 0);
            }
        }
        if (fds[1].revents & POLLIN) {
            iovec iov{buf, sizeof buf};
            alignas(cmsghdr) char control[64];
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(back_, &msg, 0);
            if (n < 0) continue;
            {
                std::lock_guard lock(mutex_);
                largest_ = std::max(largest_, static_cast<std::size_t>(n));
                for (auto* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) tos_ = *CMSG_DATA(c);
                }
            }
            if (client)
                ::sendto(front_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&*client),
                         sizeof *client);
        }
    }
}

}  // namespace tolvane::testing
