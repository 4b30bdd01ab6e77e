/*
 * Turns addresses between text and binary form with inet_pton and inet_ntop, treating the dotted
 * IPv4-mapped form as plain IPv4. Text has the mapping prefix removed before it is tried as IPv4,
 * and the prefix function falls back to IPv6 only when that fails. No state is kept between calls.
 */
#include "common/IPAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace common {

std::string_view withoutIPv4Mapping(std::string_view text) {
    constexpr std::string_view mapped = "::ffff:";
    // Removes one prefix at most and returns a view into the caller's text.
    if (text.starts_with(mapped)) text.remove_prefix(mapped.size());
    return text;
}

std::optional<std::string> ipv4Text(std::string_view text) {
    text = withoutIPv4Mapping(text);
    if (text.empty() || text.size() > 15) return std::nullopt;
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string copy(text);
    in_addr addr{};
    if (inet_pton(AF_INET, copy.c_str(), &addr) != 1) return std::nullopt;
    return dottedIPv4(addr.s_addr);
}

std::string dottedIPv4(std::uint32_t networkOrder) {
    in_addr addr{};
    addr.s_addr = networkOrder;
    char buf[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &addr, buf, sizeof buf)) return {};
    return buf;
}

namespace {

// Clears every bit of `bytes` after the first `bits`.
void keepLeadingBits(std::uint8_t* bytes, std::size_t size, int bits) {
    for (std::size_t i = 0; i < size; ++i) {
        // For 20 bits the four bytes keep 8, 8, 4 and 0 bits, so the third is masked with 0xF0.
        // The clamp covers bytes wholly inside or outside the prefix.
        const int kept = std::clamp(bits - int(i) * 8, 0, 8);
        bytes[i] &= kept == 0 ? 0 : std::uint8_t(0xFF << (8 - kept));
    }
}

}  // namespace

std::string addressPrefix(std::string_view text, int ipv4Bits, int ipv6Bits) {
    if (text.size() >= INET6_ADDRSTRLEN) return std::string(text);
    char out[INET6_ADDRSTRLEN] = {};
    // IPv4 is tried first because inet_pton also accepts the mapped form as IPv6; cut to 64 bits
    // there, all such peers would fall into "::/64".
    if (const auto v4 = ipv4Text(text)) {
        in_addr a{};
        inet_pton(AF_INET, v4->c_str(), &a);
        keepLeadingBits(reinterpret_cast<std::uint8_t*>(&a.s_addr), 4, ipv4Bits);
        if (!inet_ntop(AF_INET, &a, out, sizeof out)) return std::string(text);
        // The suffix is clamped like the mask, so 40 bits for IPv4 are written as "/32".
        return std::string(out) + "/" + std::to_string(std::clamp(ipv4Bits, 0, 32));
    }
    const std::string copy(text);
    in6_addr a6{};
    if (inet_pton(AF_INET6, copy.c_str(), &a6) != 1) return copy;
    keepLeadingBits(a6.s6_addr, 16, ipv6Bits);
    if (!inet_ntop(AF_INET6, &a6, out, sizeof out)) return copy;
    return std::string(out) + "/" + std::to_string(std::clamp(ipv6Bits, 0, 128));
}

std::string socketAddressText(const void* sockaddr) {
    // The family field decides which structure the pointer is read as, so it must match the object
    // behind it.
    const auto* sa = static_cast<const ::sockaddr*>(sockaddr);
    char text[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET) {
        const auto* in = static_cast<const sockaddr_in*>(sockaddr);
        return inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) ? text : "";
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = static_cast<const sockaddr_in6*>(sockaddr);
        if (!inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) return "";
        return std::string(IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) ? withoutIPv4Mapping(text) : text);
    }
    return "";
}

}  // namespace common
