/*
 * Exchanges JSON messages over a Unix stream socket, each framed as a six-byte magic, a 32-bit
 * length, a 32-bit type and the payload. A request is written whole, then messages are read until
 * one carries the request's own type. Both directions loop, because a stream socket may take or
 * give fewer bytes than asked. Failures come back as false or an empty optional, and may leave the
 * stream in the middle of a message.
 */
#include "Platform/linux/wlroots/WlrSwayIpc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace tolvane::platform {

namespace {

constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
// The most a reply may hold: a few kilobytes per output or window.
constexpr std::uint32_t kMaxPayload = 16u << 20;

}  // namespace

common::StatusOr<std::unique_ptr<WlrSwayIpc>> WlrSwayIpc::open(const std::string& path) {
    sockaddr_un address{};
    // An equal length is refused too, so that the zeroed array keeps a NUL after the path: Linux
    // has 108 bytes here, so 107 characters is the longest path accepted.
    if (path.empty() || path.size() >= sizeof(address.sun_path))
        return common::Status::invalidArgument("no usable sway IPC socket path");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        // Saved first, since close may overwrite errno.
        const int error = errno;
        if (fd >= 0) ::close(fd);
        return common::Status::fromErrno("sway IPC at " + path, error);
    }
    return std::unique_ptr<WlrSwayIpc>(new WlrSwayIpc(fd));
}

WlrSwayIpc::~WlrSwayIpc() {
    ::close(fd_);
}

bool WlrSwayIpc::send(std::uint32_t type, const std::string& payload) {
    std::string message(kMagic, sizeof kMagic);
    // Both numbers go out in the host's own byte order. A getTree request without payload is 14
    // bytes: the magic, length 0, type 4.
    const std::uint32_t header[2] = {std::uint32_t(payload.size()), type};
    message.append(reinterpret_cast<const char*>(header), sizeof header);
    message += payload;
    std::size_t sent = 0;
    while (sent < message.size()) {
        // Without MSG_NOSIGNAL, writing after the other end has closed would raise SIGPIPE and by
        // default end the process.
        const auto n = ::send(fd_, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += std::size_t(n);
    }
    return true;
}

std::optional<std::pair<std::uint32_t, nlohmann::json>> WlrSwayIpc::receive(int limitMs) {
    char header[sizeof kMagic + 8];
    if (!readAll(header, sizeof header, limitMs) || std::memcmp(header, kMagic, sizeof kMagic) != 0)
        return std::nullopt;
    std::uint32_t length = 0, type = 0;
    // Copied rather than cast, because offset 6 is not aligned for a 32-bit integer.
    std::memcpy(&length, header + sizeof kMagic, 4);
    std::memcpy(&type, header + sizeof kMagic + 4, 4);
    // Checked before the length is used to allocate.
    if (length > kMaxPayload) return std::nullopt;
    std::string payload(length, '\0');
    if (!readAll(payload.data(), length, limitMs)) return std::nullopt;
    // The false turns off parse exceptions: malformed or empty text gives a discarded value
    // instead.
    auto json = nlohmann::json::parse(payload, nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    return std::make_pair(type, std::move(json));
}

std::optional<nlohmann::json> WlrSwayIpc::request(std::uint32_t type, const std::string& payload) {
    if (!send(type, payload)) return std::nullopt;
    for (;;) {
        auto message = receive();
        if (!message) return std::nullopt;
        if (message->first == type) return std::move(message->second);
    }
}

bool WlrSwayIpc::readAll(char* into, std::size_t size, int limitMs) {
    std::size_t got = 0;
    while (got < size) {
        pollfd p{fd_, POLLIN, 0};
        // The limit covers one wait and starts anew after each piece received. Zero from poll
        // means that it ran out, zero from recv that the peer closed the connection.
        const int r = ::poll(&p, 1, limitMs);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        const auto n = ::recv(fd_, into + got, size - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += std::size_t(n);
    }
    return true;
}

}  // namespace tolvane::platform
