#pragma once
// Which programs record from the virtual microphone, as the audio hardware
// layer's process objects tell. The streaming session's listener watch asks
// through the engine's audio layer, which it gets from its owner. Every
// failed read counts as "nothing": no device, an empty list, pid -1, not
// running input.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PipeSource/PipeSourceWriter.h"

namespace tolvane::platform {
class SoundServer;
}

namespace tolvane {

namespace MicListeners {

// The virtual microphone's device UID (its sound-server source name).
inline constexpr const char* bridgeUID = vxl::microphoneSourceName.data();

struct AudioProcess {
    std::int32_t pid = -1;
    bool runningInput = false;
    std::vector<std::uint32_t> devices;
    bool operator==(const AudioProcess&) const = default;
};
using Process = AudioProcess;

// The first device (in the system's order) whose UID is `uid`.
std::optional<std::uint32_t> device(platform::SoundServer& hal, const std::string& uid);
// The process objects in the system's order.
std::vector<AudioProcess> processes(platform::SoundServer& hal);
// True when a process other than `ownPID` runs input on `bridge`.
bool listening(const std::vector<AudioProcess>& processes, std::uint32_t bridge, int ownPID);

}  // namespace MicListeners

}  // namespace tolvane
