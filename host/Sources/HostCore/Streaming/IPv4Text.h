#pragma once
// Client addresses arrive as text: dotted IPv4, or the same address in its
// IPv4-mapped IPv6 form ("::ffff:192.168.1.20"). The control stream and the
// media endpoints only deal in IPv4.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// The dotted IPv4 text of `text` after dropping a leading "::ffff:", or
// nothing when what remains is not an IPv4 address.
std::optional<std::string> ipv4Text(std::string_view text);

// Dotted text of an IPv4 address held in network byte order.
std::string dottedIPv4(std::uint32_t networkOrder);

}  // namespace tolvane
