/*
 * Brings client address text into one dotted IPv4 form by parsing it to binary and printing it
 * again.
 */
#include "HostCore/Streaming/IPv4Text.h"

#include <arpa/inet.h>

namespace tolvane {

std::optional<std::string> ipv4Text(std::string_view text) {
    constexpr std::string_view mapped = "::ffff:";
    if (text.starts_with(mapped)) text.remove_prefix(mapped.size());
    if (text.empty() || text.size() > 15) return std::nullopt;
    // inet_pton needs a terminating zero, which a string_view does not promise.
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

}  // namespace tolvane
