#pragma once
// Network facts the host tells clients: the MAC address it reports, the
// local IPv4 addresses a laptop can reach it on, and the address the menu
// shows. Every answer reads the platform's sources afresh; nothing is cached.
//
// Interface names: on a Mac every Ethernet and Wi-Fi interface is "en<N>"; a
// Debian host names Ethernet "eth<N>" or "en..." (enp3s0, eno1) and Wi-Fi
// "wl..." (wlan0, wlp2s0). All three kinds take part; "wl..." interfaces and
// those the system lists as wireless count as Wi-Fi, the others as wired.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Bytes.h"

namespace tolvane {

namespace platform {
class NetworkInterfaces;
}

namespace NetInfo {

struct Interface {
    std::string name;
    // The MAC address (6 bytes when known; may be empty).
    common::Bytes mac;
    // Up, running and with an IPv4 address.
    bool active = false;
    // Not Wi-Fi.
    bool wired = true;
    // Carries the default IPv4 route.
    bool primary = false;
    // The first IPv4 address seen, dotted decimal.
    std::optional<std::string> ipv4;

    bool operator==(const Interface&) const = default;
};

// The current interfaces that have a 6-byte link-layer address, in no
// particular order.
std::vector<Interface> interfaces(const platform::NetworkInterfaces& source);

// The reported MAC address ("aa:bb:cc:dd:ee:ff"), or none.
std::optional<std::string> macAddress(const platform::NetworkInterfaces& source);

// "ethernet:<ip>" and "wifi:<ip>" entries joined by "," (empty when none).
std::string addressList(const std::vector<Interface>& interfaces);

// The interface whose MAC address the host reports, or none.
std::optional<Interface> pick(const std::vector<Interface>& interfaces);

// Exactly 6 bytes, not all zero and not 02:00:00:00:00:00.
bool isReal(common::ByteView mac);

// An Ethernet or Wi-Fi interface by its name (see above).
bool isNetworkName(std::string_view name);
// A Wi-Fi interface by its name alone ("wl...").
bool isWifiName(std::string_view name);

// The order a file browser uses for names: letters without regard to case,
// runs of digits by their value (en2 before en10).
bool localizedStandardLess(std::string_view a, std::string_view b);

// The menu's label: "Ethernet 192.168.1.20" or "Wi-Fi 10.0.0.7", or none.
std::optional<std::string> primaryAddressLabel(const platform::NetworkInterfaces& source);

// Six pairs of lower-case hex digits joined by ":".
std::string formatMAC(common::ByteView mac);

}  // namespace NetInfo
}  // namespace tolvane
