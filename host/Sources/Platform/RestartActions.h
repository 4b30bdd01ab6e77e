#pragma once
// Restarting the computer on request: the polite restart that asks
// applications to quit first. Whether the encrypted disk then stops at its
// passphrase is the disk's own matter (HostCore/System/DiskUnlock).

#include <optional>
#include <string>

namespace tolvane::platform {

class RestartActions {
public:
    virtual ~RestartActions() = default;
    // Nothing when the system accepted the request, else the error text.
    virtual std::optional<std::string> politeRestart() = 0;
    // Whether the polite restart asks running programs to quit first (and
    // lets them object), so the person can be told before agreeing.
    virtual bool politeRestartAsksAppsToQuit() = 0;
    // A restart with nothing on the way that could call it off unnoticed (no
    // dialog, no prompt): the system accepts it, and restarts, or refuses it
    // at once. The restart after the disk's one-time unlock is armed, which
    // must be taken away again when the restart does not happen. Nothing
    // when it was accepted, else the error text.
    virtual std::optional<std::string> unattendedRestart() = 0;
};

}  // namespace tolvane::platform
