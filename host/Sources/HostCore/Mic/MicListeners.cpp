/*
 * Finds an audio device by its UID, takes a snapshot of the audio processes, and decides from it
 * whether another process records from the device. device() and processes() query the sound
 * server, while listening() works only on the values passed in.
 */
#include "HostCore/Mic/MicListeners.h"

#include <algorithm>

#include "Platform/SoundServer.h"

namespace tolvane::MicListeners {

std::optional<std::uint32_t> device(platform::SoundServer& hal, const std::string& uid) {
    const auto devices = hal.readDevices();
    if (!devices.ok()) return std::nullopt;
    for (auto id : *devices) {
        // An unreadable UID skips just this device, so a later match is still found.
        const auto candidate = hal.deviceUID(id);
        if (candidate && *candidate == uid) return id;
    }
    return std::nullopt;
}

std::vector<AudioProcess> processes(platform::SoundServer& hal) {
    const auto objects = hal.readProcessObjects();
    if (!objects.ok()) return {};
    std::vector<AudioProcess> out;
    out.reserve(objects->size());
    for (auto object : *objects) {
        AudioProcess p;
        // What cannot be read stays as it is: pid -1, not running input, no device.
        if (auto pid = hal.processPID(object); pid.ok()) p.pid = *pid;
        if (auto running = hal.processIsRunningInput(object); running.ok()) p.runningInput = *running;
        if (auto devices = hal.processInputDevices(object); devices.ok()) p.devices = std::move(devices).value();
        out.push_back(std::move(p));
    }
    return out;
}

// An entry whose pid couldn't be read keeps -1, so it counts as another process when ownPID is a
// real pid.
bool listening(const std::vector<AudioProcess>& processes, std::uint32_t bridge, int ownPID) {
    return std::any_of(processes.begin(), processes.end(), [&](const AudioProcess& p) {
        return p.pid != ownPID && p.runningInput &&
               std::find(p.devices.begin(), p.devices.end(), bridge) != p.devices.end();
    });
}

}  // namespace tolvane::MicListeners
