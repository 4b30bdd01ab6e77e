#pragma once
// The restart actions behind a laptop's restart request (after the person at
// the computer consented): the polite restart, which asks programs to quit
// first. What the encrypted disk does after it is DiskUnlock's to tell; no
// password is asked for or handed anywhere here.

#include <cstdint>
#include <optional>
#include <string>

#include "HostCore/Core/ControlType.h"

namespace tolvane {

namespace platform {
class RestartActions;
}

namespace SystemRestart {

inline constexpr std::uint16_t messageType = ControlType::restartRequest;

// Nothing when the system accepted the request, else its error text.
std::optional<std::string> politeRestart(platform::RestartActions& actions);

}  // namespace SystemRestart

}  // namespace tolvane
