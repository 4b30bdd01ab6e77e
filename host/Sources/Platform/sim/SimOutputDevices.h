#pragma once
// OutputDevices in memory: outputs that a test adds with a name and a mute
// state (or without a mute control), a default output it switches, and
// mute changes it can make the "system" refuse. Switching the default fires
// the listeners on the calling thread. Every mute change asked for is kept
// in order as "mute <uid>" / "unmute <uid>".

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/OutputDevices.h"

namespace tolvane::platform {

class SimOutputDevices final : public OutputDevices {
public:
    // OutputDevices.
    std::optional<std::string> defaultOutputUID() override;
    std::string name(const std::string& uid) override;
    std::optional<bool> isMuted(const std::string& uid) override;
    void setMuted(const std::string& uid, bool muted) override;
    std::optional<ListenerID> onDefaultChange(std::function<void()> handler) override;
    void removeDefaultChange(ListenerID listener) override;

    // Adds (or replaces) an output. `muted` none: it has no mute control.
    // `name` none: its name cannot be read.
    void addDevice(const std::string& uid, std::optional<std::string> name, std::optional<bool> muted = false);
    void removeDevice(const std::string& uid);
    // Makes `uid` (or nothing) the default output and fires the listeners.
    void setDefault(std::optional<std::string> uid);
    // Mute changes of this output fail with `status` (0: they succeed again).
    void refuseMuting(const std::string& uid, int status);
    // Registering a default-output listener is refused.
    void refuseListeners(bool refuse);

    // The mute state now (none: unknown or no mute control).
    std::optional<bool> muted(const std::string& uid) const;
    std::vector<std::string> changes() const;
    std::size_t listenerCount() const;

private:
    struct Device {
        std::optional<std::string> name;
        std::optional<bool> muted;
        int refusal = 0;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Device> devices_;
    std::optional<std::string> default_;
    std::map<ListenerID, std::function<void()>> listeners_;
    ListenerID nextListener_ = 1;
    bool refuseListeners_ = false;
    std::vector<std::string> changes_;
};

}  // namespace tolvane::platform
