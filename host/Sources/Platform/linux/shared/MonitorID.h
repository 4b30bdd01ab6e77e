#pragma once
// A monitor's identifier, the same on every desktop for the same monitor on
// the same connector: a hash of the connector's name and the monitor's EDID
// (the X display's RandR monitors), or of its own description in the EDID's
// place (a compositor's outputs, compositorOutputID).

#include <cstdint>
#include <string>
#include <vector>

namespace tolvane::platform {

// The stable identifier of a monitor: never 0.
std::uint32_t monitorID(const std::string& name, const std::vector<std::uint8_t>& edid);

}  // namespace tolvane::platform
