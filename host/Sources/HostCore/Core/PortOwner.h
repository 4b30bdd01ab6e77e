#pragma once
// The process that holds a TCP or UDP port, as the system tool lsof names it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// The transport of a port (HostError::Transport).
enum class PortTransport { tcp, udp };

// "TCP" or "UDP".
std::string_view rawValue(PortTransport transport);

struct PortOwner {
    std::int32_t pid = 0;
    // The command name as lsof reports it, not shortened.
    std::string name;

    bool operator==(const PortOwner&) const = default;

    // The process holding the port (for TCP: a listening socket), or none
    // when lsof cannot run or names nobody. Blocks while lsof runs.
    static std::optional<PortOwner> lookup(std::uint16_t port, PortTransport transport);

    // The first process record of lsof's field output (-F pc) whose "p" line
    // is directly followed by its "c" line.
    static std::optional<PortOwner> parse(std::string_view text);

    // lsof's arguments for a lookup (without the program name).
    static std::vector<std::string> lsofArguments(std::uint16_t port, PortTransport transport);
};

}  // namespace tolvane
