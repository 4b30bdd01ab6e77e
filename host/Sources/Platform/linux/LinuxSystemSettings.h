#pragma once
// SystemSettings over firewalld's D-Bus interface on the system bus (its
// queries are open to every user) and ethtool's generic-netlink interface
// (ETHTOOL_MSG_WOL_GET, open to every user on current kernels).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/SystemSettings.h"

namespace tolvane::platform {

class LinuxSystemSettings final : public SystemSettings {
public:
    struct Options {
        // The system bus; default: the system's own.
        std::optional<std::string> systemBus;
    };
    explicit LinuxSystemSettings(Options options) : options_(std::move(options)) {}
    LinuxSystemSettings() : LinuxSystemSettings(Options{}) {}

    std::optional<FirewalldRules> firewalld(const std::optional<std::string>& interface) override;
    std::optional<bool> magicPacketWake(const std::string& interface) override;

    // The netlink messages, apart for tests: the request for `interface`'s
    // wake modes to the ethtool family `family`, and the kernel's answer to
    // it (a reply or an error), read as magicPacketWake answers.
    static std::vector<std::uint8_t> wolRequest(std::uint16_t family, std::uint32_t sequence,
                                                std::string_view interface);
    static std::optional<bool> parseWolReply(const std::uint8_t* data, std::size_t size, std::uint16_t family);

private:
    Options options_;
};

}  // namespace tolvane::platform
