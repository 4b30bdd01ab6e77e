/*
 * Each worker thread takes a slice of the source addresses and drives all of its connections from
 * one poll loop: a round opens those that are due, waits briefly, then reads from those with news
 * and closes the ones the server ended. Threads share the constant options, the stop flag and the
 * two counters; sockets stay with the thread that opened them.
 */
#include "HostCore/Core/testing/ConnectionFlood.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace tolvane::testing {

namespace {

// The start of a TLS ClientHello: a record header that promises 512 bytes,
// then the handshake header. The rest never comes.
constexpr std::uint8_t kStalledHello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};

// Returns a connected descriptor the caller must close, or -1 with nothing left open. The socket
// turns non-blocking only after connect, so success means an established connection and a later
// recv cannot hold the loop.
int openFrom(const std::string& source, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A full backlog must not hold the thread for the kernel's whole retry.
    const timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

}  // namespace

ConnectionFlood::ConnectionFlood(Options options) : options_(options) {
    const int threads = std::max(1, options_.threads);
    // Rounded up so that no address is left over: 10 addresses on 4 threads give 13 / 4 = 3, hence
    // slices of 3, 3, 3 and 1.
    const int per = (options_.addresses + threads - 1) / threads;
    for (int first = 0; first < options_.addresses; first += per) {
        threads_.emplace_back([this, first, last = std::min(options_.addresses, first + per)] { run(first, last); });
    }
}

ConnectionFlood::~ConnectionFlood() { stop(); }

void ConnectionFlood::stop() {
    stopping_ = true;
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
}

void ConnectionFlood::run(int first, int last) {
    using Clock = std::chrono::steady_clock;
    struct Conn {
        std::string source;
        bool stalls = false;
        int fd = -1;
        Clock::time_point opened{};
    };
    std::vector<Conn> conns;
    for (int a = first; a < last; ++a) {
        for (int i = 0; i < options_.perAddress; ++i) {
            conns.push_back({"127.0.0." + std::to_string(options_.firstAddress + a), i % 2 == 1, -1, {}});
        }
    }
    std::vector<pollfd> fds;
    std::vector<Conn*> polled;
    while (!stopping_) {
        const auto now = Clock::now();
        for (auto& c : conns) {
            if (c.fd >= 0 || now - c.opened < options_.reopenAfter) continue;
            // Stamped before the attempt, so a refused connection also waits out reopenAfter
            // instead of being retried every round.
            c.opened = now;
            c.fd = openFrom(c.source, options_.port);
            if (c.fd < 0) continue;
            ++openings_;
            if (c.stalls) [[maybe_unused]] auto n = ::send(c.fd, kStalledHello, sizeof kStalledHello, MSG_NOSIGNAL);
        }
        fds.clear();
        polled.clear();
        for (auto& c : conns) {
            if (c.fd < 0) continue;
            fds.push_back({c.fd, POLLIN, 0});
            // Entry i of polled owns descriptor i of fds; the pointers hold because conns never
            // grows after it is filled.
            polled.push_back(&c);
        }
        // The 10 ms limit lets the loop notice stopping_ and due reopenings while the server is
        // quiet.
        if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            char scratch[512];
            const ssize_t n = ::recv(fds[i].fd, scratch, sizeof scratch, 0);
            if (n > 0 || (n < 0 && errno == EAGAIN)) continue;  // an alert or a 503: wait for the close
            ::close(polled[i]->fd);
            polled[i]->fd = -1;
            ++closed_;
        }
    }
    for (auto& c : conns) {
        if (c.fd >= 0) ::close(c.fd);
    }
}

}  // namespace tolvane::testing
