/*
 * Tries random offsets, up to 500, and probes each base port plus offset by binding to it briefly.
 */
#include "HostCore/GameStream/testing/FreePorts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "common/Crypto.h"

namespace tolvane::testing {

namespace {

bool tcpFree(std::uint32_t port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    // With IPV6_V6ONLY off the bind covers IPv4 as well, so a port taken there also counts as
    // taken.
    const int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    a.sin6_addr = in6addr_any;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

std::uint16_t freePortOffset(std::initializer_list<std::uint16_t> tcpBases) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        const auto r = common::crypto::randomBytes(2);
        // Two random bytes give 0 to 65535, so the offset lies in 1000 to 16999: 65535 % 16000 is
        // 1535, which gives 2535.
        const std::uint16_t offset = static_cast<std::uint16_t>(1000 + (r[0] << 8 | r[1]) % 16000);
        bool free = true;
        for (const auto base : tcpBases) free = free && tcpFree(std::uint32_t(base) + offset);
        if (free) return offset;
    }
    throw std::runtime_error("no free port offset");
}

}  // namespace tolvane::testing
