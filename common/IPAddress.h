#pragma once
// Addresses as text. A peer that reaches an IPv6 socket over IPv4 shows up in
// the IPv4-mapped IPv6 form ("::ffff:192.168.1.20"); everything here reads
// that form as the IPv4 address it stands for.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// `text` without a leading "::ffff:".
std::string_view withoutIPv4Mapping(std::string_view text);

// The dotted IPv4 text of `text` after dropping a leading "::ffff:", or
// nothing when what remains is not an IPv4 address.
std::optional<std::string> ipv4Text(std::string_view text);

// Dotted text of an IPv4 address held in network byte order.
std::string dottedIPv4(std::uint32_t networkOrder);

// The network `text` belongs to, as "<first address>/<bits>": an IPv4
// address (also IPv4-mapped) cut to `ipv4Bits`, an IPv6 address to
// `ipv6Bits` ("192.0.2.0/24", "2001:db8:1:2::/64"). Text that is neither
// comes back unchanged.
std::string addressPrefix(std::string_view text, int ipv4Bits, int ipv6Bits);

// The numeric text of a socket address (a sockaddr_in or sockaddr_in6; an
// IPv4-mapped IPv6 address as IPv4), without port or scope; "" for another
// family.
std::string socketAddressText(const void* sockaddr);

}  // namespace common
