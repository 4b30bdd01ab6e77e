#include "HostCore/Mic/MicListeners.h"

#include <algorithm>

namespace tolvane::MicListeners {

std::optional<std::uint32_t> device(const std::string&) {
    return std::nullopt;
}

std::vector<Process> processes() {
    return {};
}

bool listening(const std::vector<Process>& processes, std::uint32_t bridge, int ownPID) {
    return std::any_of(processes.begin(), processes.end(), [&](const Process& p) {
        return p.pid != ownPID && p.runningInput &&
               std::find(p.devices.begin(), p.devices.end(), bridge) != p.devices.end();
    });
}

}  // namespace tolvane::MicListeners
