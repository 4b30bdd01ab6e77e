#pragma once
// Settings of the system that decide whether a laptop can reach and wake the
// computer, read without administrator rights where the system allows it:
// the firewall daemon's open ports and Wake-on-LAN of a network interface.
// Calls block briefly (a few bus or kernel round trips); any thread.

#include <optional>
#include <string>
#include <vector>

namespace tolvane::platform {

class SystemSettings {
public:
    struct FirewalldRules {
        // "47984/tcp", "47998-48000/udp": the zone's own ports and those of
        // its services; none when the daemon would not tell.
        std::optional<std::vector<std::string>> ports;
        bool operator==(const FirewalldRules&) const = default;
    };

    virtual ~SystemSettings() = default;
    // The rules of the zone that serves `interface` (else the default zone);
    // none when no firewall daemon runs.
    virtual std::optional<FirewalldRules> firewalld(const std::optional<std::string>& interface) = 0;
    // Whether `interface` wakes on a magic packet: false when it cannot wake
    // at all; none when the setting cannot be read.
    virtual std::optional<bool> magicPacketWake(const std::string& interface) = 0;
};

}  // namespace tolvane::platform
