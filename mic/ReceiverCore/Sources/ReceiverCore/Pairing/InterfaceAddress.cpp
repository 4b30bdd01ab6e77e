/*
 * Lists the machine's IPv4 addresses and picks those fit for pairing links. The system's list is
 * copied into plain values, each value gets a rank or is rejected, and the accepted ones are
 * sorted into dotted-decimal text. Ranking works on the given values alone, so a list from
 * elsewhere is treated the same way.
 */
#include "ReceiverCore/Pairing/InterfaceAddress.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace vxl {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string InterfaceAddress::dottedDecimal() const {
    return std::to_string(ipv4[0]) + "." + std::to_string(ipv4[1]) + "." + std::to_string(ipv4[2]) + "." +
           std::to_string(ipv4[3]);
}

// Case-sensitive. "lo" must match in full, so "lo9" is other; the rest are prefixes, and "utun"
// needs its own entry because "utun3" does not start with "tun".
InterfaceKind interfaceKindFromName(std::string_view name) {
    if (name == "lo") return InterfaceKind::loopback;
    if (startsWith(name, "eth") || startsWith(name, "en")) return InterfaceKind::wired;
    if (startsWith(name, "wl")) return InterfaceKind::wireless;
    if (startsWith(name, "utun") || startsWith(name, "tun") || startsWith(name, "tailscale") ||
        startsWith(name, "wg"))
        return InterfaceKind::tunnel;
    return InterfaceKind::other;
}

std::optional<int> linkRank(const InterfaceAddress& a) {
    if (!a.isUp || !a.isRunning) return std::nullopt;
    // A kind set by the caller wins; the name is consulted only for unknown.
    const InterfaceKind kind = a.kind == InterfaceKind::unknown ? interfaceKindFromName(a.name) : a.kind;
    switch (kind) {
        case InterfaceKind::wired: return 0;
        case InterfaceKind::wireless: return 1;
        case InterfaceKind::tunnel:
            // The shared address space (RFC 6598) that overlay networks use.
            if (a.ipv4[0] == 100 && a.ipv4[1] >= 64 && a.ipv4[1] <= 127) return 2;
            return std::nullopt;
        default: return std::nullopt;
    }
}

std::vector<std::string> rankedIPv4Hosts(const std::vector<InterfaceAddress>& addresses) {
    std::vector<std::pair<int, std::string>> ranked;
    for (const auto& a : addresses)
        if (auto rank = linkRank(a)) ranked.emplace_back(*rank, a.dottedDecimal());
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<std::string> out;
    out.reserve(ranked.size());
    for (auto& r : ranked) out.push_back(std::move(r.second));
    return out;
}

std::vector<InterfaceAddress> localInterfaceAddresses() {
    std::vector<InterfaceAddress> out;
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const struct ifaddrs* e = list; e; e = e->ifa_next) {
        // Entries can come without an address, and other address families are listed too. An
        // interface with two IPv4 addresses has two entries and so gives two results.
        if (!e->ifa_addr || e->ifa_addr->sa_family != AF_INET || !e->ifa_name) continue;
        InterfaceAddress a;
        a.name = e->ifa_name;
        // The system's loopback flag beats the name.
        a.kind = (e->ifa_flags & IFF_LOOPBACK) ? InterfaceKind::loopback : interfaceKindFromName(a.name);
        sockaddr_in sin{};
        // Copied rather than cast, which avoids alignment and aliasing trouble.
        std::memcpy(&sin, e->ifa_addr, sizeof sin);
        std::memcpy(a.ipv4.data(), &sin.sin_addr.s_addr, 4);  // network order is address order
        a.isUp = (e->ifa_flags & IFF_UP) != 0;
        a.isRunning = (e->ifa_flags & IFF_RUNNING) != 0;
        out.push_back(std::move(a));
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace vxl
