#pragma once
// Which applications listen to the virtual microphone. This build has no
// audio hardware layer: the device is never found and no process is listed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {

namespace MicListeners {

// The virtual microphone's device UID.
inline constexpr const char* bridgeUID = "SonoquillBridge_UID";

struct Process {
    int pid = 0;
    bool runningInput = false;
    std::vector<std::uint32_t> devices;
};

std::optional<std::uint32_t> device(const std::string& uid);
std::vector<Process> processes();
// True when a process other than `ownPID` runs input on `bridge`.
bool listening(const std::vector<Process>& processes, std::uint32_t bridge, int ownPID);

}  // namespace MicListeners

}  // namespace tolvane
