#pragma once
// The three system sources of network facts: the kernel's interface address
// list, the list of network interfaces with their hardware addresses and
// kinds, and the interface that carries the default IPv4 route. Each call
// reads its source afresh.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/Bytes.h"

namespace tolvane::platform {

class NetworkInterfaces {
public:
    // One entry of the kernel's interface address list.
    struct Address {
        enum class Family { ipv4, link, other };
        std::string name;
        bool up = false;       // IFF_UP
        bool running = false;  // IFF_RUNNING
        Family family = Family::other;
        // For ipv4: the address in dotted decimal.
        std::string ipv4;
        // For link: the link-layer address, as long as the kernel reports it.
        common::Bytes linkAddress;
        bool operator==(const Address&) const = default;
    };

    // One entry of the system's list of network interfaces.
    struct Hardware {
        // The hardware address: exactly 6 bytes, or empty when the system
        // reports none that parses as 6 bytes.
        common::Bytes mac;
        bool wifi = false;
        bool operator==(const Hardware&) const = default;
    };

    virtual ~NetworkInterfaces() = default;
    // The kernel's list; empty when it cannot be read.
    virtual std::vector<Address> addresses() const = 0;
    // The network interfaces by name.
    virtual std::map<std::string, Hardware> hardwareInterfaces() const = 0;
    // The interface of the default IPv4 route, when there is one.
    virtual std::optional<std::string> primaryInterfaceName() const = 0;
};

}  // namespace tolvane::platform
