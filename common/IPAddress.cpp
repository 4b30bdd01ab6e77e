#include "common/IPAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace common {

std::string_view withoutIPv4Mapping(std::string_view text) {
    constexpr std::string_view mapped = "::ffff:";
    if (text.starts_with(mapped)) text.remove_prefix(mapped.size());
    return text;
}

std::optional<std::string> ipv4Text(std::string_view text) {
    text = withoutIPv4Mapping(text);
    if (text.empty() || text.size() > 15) return std::nullopt;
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

std::string socketAddressText(const void* sockaddr) {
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
