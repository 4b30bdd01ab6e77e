#pragma once
// Why a streaming session ended, and the termination code the client gets.

#include <cstdint>
#include <string_view>

namespace tolvane {

enum class SessionEnd {
    clean,
    clientDropped,
    replacedByOtherDevice,
    replacedBySameDevice,
    disconnectedOnMac,
    hostQuitting,
    hostFailure,
    sessionChanged,
    restarting,
};

// The code that every client but the companion client receives.
inline constexpr std::uint32_t genericTerminationCode = 0x80030023;

// The code of a termination message: the companion client learns the reason
// (0x52500001 to 0x52500007 for the cases after clientDropped); any other
// client gets the generic code.
constexpr std::uint32_t terminationCode(SessionEnd why, bool companionClient) {
    if (!companionClient || why == SessionEnd::clean || why == SessionEnd::clientDropped) return genericTerminationCode;
    return 0x52500000u + static_cast<std::uint32_t>(why) - 1u;
}

// The case's name, as in "replacedBySameDevice".
std::string_view name(SessionEnd why);

}  // namespace tolvane
