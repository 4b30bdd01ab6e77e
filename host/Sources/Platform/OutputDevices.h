#pragma once
// The computer's sound outputs as output muting uses them: the default
// output, each output's name and mute switch, and notice of default-output
// changes. Every device is named by its UID (a stable text identifier).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tolvane::platform {

class OutputDevices {
public:
    using ListenerID = std::uint64_t;

    virtual ~OutputDevices() = default;

    // The UID of the current default output device; none when there is none.
    virtual std::optional<std::string> defaultOutputUID() = 0;
    // The device's name, or the UID itself when the name cannot be read.
    virtual std::string name(const std::string& uid) = 0;
    // The output mute state; none when the device is unknown or has no
    // settable output mute.
    virtual std::optional<bool> isMuted(const std::string& uid) = 0;
    // Sets the output mute. An unknown UID does nothing; a refusal is logged
    // at warning level under "audio": "could not mute <uid>: <status>" (or
    // "could not unmute ...").
    virtual void setMuted(const std::string& uid, bool muted) = 0;
    // Runs `handler` whenever the default output changes, on a thread of the
    // backend (the Linux backend's serial queue "audio.outputs"); none when
    // the system refuses.
    virtual std::optional<ListenerID> onDefaultChange(std::function<void()> handler) = 0;
    // Unregisters that listener; once it returns the handler is not started
    // again.
    virtual void removeDefaultChange(ListenerID listener) = 0;
};

}  // namespace tolvane::platform
