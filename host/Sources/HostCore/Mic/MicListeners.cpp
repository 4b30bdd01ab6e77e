#include "HostCore/Mic/MicListeners.h"

#include <algorithm>

#include "Platform/AudioHAL.h"

namespace tolvane::MicListeners {

std::optional<std::uint32_t> device(platform::AudioHAL& hal, const std::string& uid) {
    std::vector<platform::AudioHAL::DeviceID> devices;
    if (hal.readDevices(devices) != platform::AudioHAL::noError) return std::nullopt;
    for (auto id : devices) {
        const auto candidate = hal.deviceUID(id);
        if (candidate && *candidate == uid) return id;
    }
    return std::nullopt;
}

std::vector<AudioProcess> processes(platform::AudioHAL& hal) {
    std::vector<platform::AudioHAL::ProcessObjectID> objects;
    if (hal.readProcessObjects(objects) != platform::AudioHAL::noError) return {};
    std::vector<AudioProcess> out;
    out.reserve(objects.size());
    for (auto object : objects) {
        AudioProcess p;
        std::int32_t pid = -1;
        p.pid = hal.processPID(object, pid) == platform::AudioHAL::noError ? pid : -1;
        bool running = false;
        p.runningInput = hal.processIsRunningInput(object, running) == platform::AudioHAL::noError && running;
        std::vector<platform::AudioHAL::DeviceID> devices;
        if (hal.processInputDevices(object, devices) == platform::AudioHAL::noError) p.devices = std::move(devices);
        out.push_back(std::move(p));
    }
    return out;
}

bool listening(const std::vector<AudioProcess>& processes, std::uint32_t bridge, int ownPID) {
    return std::any_of(processes.begin(), processes.end(), [&](const AudioProcess& p) {
        return p.pid != ownPID && p.runningInput &&
               std::find(p.devices.begin(), p.devices.end(), bridge) != p.devices.end();
    });
}

}  // namespace tolvane::MicListeners
