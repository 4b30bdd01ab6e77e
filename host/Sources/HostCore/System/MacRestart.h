#pragma once
// The restart actions behind a laptop's restart request (after the person at
// the computer consented): whether the disk is encrypted, arming a restart
// that unlocks it once, and the polite restart. The password travels only
// through memory and a private named pipe in a 0700 scratch folder; never on
// a command line, in the environment, in a file or in a log line.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "HostCore/Core/ControlType.h"
#include "common/Bytes.h"

namespace tolvane {

namespace platform {
class RestartActions;
}

namespace MacRestart {

inline constexpr std::uint16_t messageType = ControlType::restartRequest;

bool fileVaultOn(platform::RestartActions& actions);
// Nothing when armed, else a text for the person at the computer.
// `temporaryDirectory` none: the system's temporary folder.
std::optional<std::string> armAuthenticatedRestart(platform::RestartActions& actions, const std::string& user,
                                                   const std::string& password,
                                                   std::optional<std::filesystem::path> temporaryDirectory = {});
std::optional<std::string> politeRestart(platform::RestartActions& actions);
// The XML property list {"Username": user, "Password": password}.
common::Bytes credentials(const std::string& user, const std::string& password);

}  // namespace MacRestart

}  // namespace tolvane
