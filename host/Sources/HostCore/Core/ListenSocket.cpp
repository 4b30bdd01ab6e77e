#include "HostCore/Core/ListenSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/Thread.h"

namespace tolvane {

void closeAccepted(int fd) { ::close(fd); }

void drainUntilClosed(int fd, std::chrono::milliseconds limit, std::size_t maxBytes,
                      const std::function<bool()>& cancelled) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::uint8_t scratch[16384];
    std::size_t drained = 0;
    while (drained < maxBytes && !(cancelled && cancelled())) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
    }
}

ListenSocket::~ListenSocket() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
}

void ListenSocket::open(const std::string& bindAddress) {
    int family = AF_INET6;
    if (!bindAddress.empty()) {
        in_addr a4{};
        family = ::inet_pton(AF_INET, bindAddress.c_str(), &a4) == 1 ? AF_INET : AF_INET6;
    }
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 && bindAddress.empty() && errno == EAFNOSUPPORT) {
        family = AF_INET;
        fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    if (fd < 0) throw std::system_error(errno, std::system_category(), "socket");
    const int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) throw std::system_error(errno, std::system_category(), "eventfd");
}

int ListenSocket::bindAndListen(std::uint16_t port, const std::string& bindAddress, int backlog) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    sockaddr_storage own{};
    socklen_t ownLen = sizeof own;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLen);
    if (own.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        if (!bindAddress.empty()) ::inet_pton(AF_INET, bindAddress.c_str(), &a->sin_addr);
        len = sizeof(sockaddr_in);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = in6addr_any;
        if (!bindAddress.empty() && ::inet_pton(AF_INET6, bindAddress.c_str(), &a->sin6_addr) != 1) {
            return EINVAL;
        }
        len = sizeof(sockaddr_in6);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) return errno;
    if (::listen(fd, backlog) != 0) return errno;
    return 0;
}

std::uint16_t ListenSocket::localPort() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

void ListenSocket::acceptLoop(const std::string& threadName, const std::function<bool(int)>& accepted,
                              const std::function<void(std::error_code)>& failed) {
    common::setCurrentThreadName(threadName);
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        const int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            failed(std::error_code(errno, std::system_category()));
            return;
        }
        if (fds[1].revents) return;
        if (fds[0].revents & (POLLERR | POLLNVAL)) {
            failed(std::error_code(EIO, std::system_category()));
            return;
        }
        const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            switch (errno) {
                case EMFILE:
                case ENFILE:
                case ENOBUFS:
                case ENOMEM: {
                    // Out of descriptors or memory for now: pause briefly
                    // instead of spinning.
                    pollfd w{wake, POLLIN, 0};
                    if (::poll(&w, 1, 100) > 0) return;
                    continue;
                }
                case EBADF:
                case EINVAL:
                case ENOTSOCK:
                case EOPNOTSUPP:
                case EFAULT:
                    failed(std::error_code(errno, std::system_category()));
                    return;
                default:  // the connection went away before it was taken
                    continue;
            }
        }
        if (!accepted(conn)) return;
    }
}

void ListenSocket::stop() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    if (thread.joinable()) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

}  // namespace tolvane
