#pragma once
// One IPv4 address of one network interface, as the pairing links need it.
// The microphone core reads these itself (getifaddrs) unless its owner hands
// it a list from elsewhere (the host fills it from its platform layer).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vxl {

enum class InterfaceKind {
    unknown,   // judged from the name
    wired,     // Ethernet
    wireless,  // Wi-Fi
    tunnel,    // a point-to-point tunnel (VPN, overlay network)
    loopback,
    other,     // bridges, virtual links, container networks and the like
};

struct InterfaceAddress {
    std::string name;
    InterfaceKind kind = InterfaceKind::unknown;
    std::array<std::uint8_t, 4> ipv4{};  // in address order: {192, 168, 1, 20}
    bool isUp = true;
    bool isRunning = true;

    std::string dottedDecimal() const;
};

// The kind an interface name usually stands for: "eth*" and "en*" wired,
// "wl*" wireless, "utun*", "tun*", "tailscale*" and "wg*" tunnels, "lo"
// loopback, anything else other.
InterfaceKind interfaceKindFromName(std::string_view name);

// Where an address goes in the list of pairing links: 0 wired, 1 wireless,
// 2 a tunnel address inside 100.64.0.0/10; nothing for every other address
// (interfaces that are down or not running, loopback, bridges, tunnels
// outside that block).
std::optional<int> linkRank(const InterfaceAddress& address);

// The addresses of rank 0 to 2 as dotted decimal, by rank, keeping the given
// order among equal ranks.
std::vector<std::string> rankedIPv4Hosts(const std::vector<InterfaceAddress>& addresses);

// The machine's IPv4 addresses (getifaddrs), in the system's order; empty
// when they cannot be listed.
std::vector<InterfaceAddress> localInterfaceAddresses();

}  // namespace vxl
