#pragma once
// Picks a port offset under which the host's listening ports are free right
// now, so that tests of the whole front door run beside each other.

#include <cstdint>
#include <initializer_list>

namespace tolvane::testing {

// An offset (from 1000 up) for which every TCP base port given is free.
std::uint16_t freePortOffset(std::initializer_list<std::uint16_t> tcpBases);

}  // namespace tolvane::testing
