#pragma once
// Whether the screen is locked: the facts of the login session on the
// console, read on demand, and the system's lock and unlock notices where it
// sends them.

#include <functional>
#include <optional>

namespace tolvane::platform {

class ScreenLockState {
public:
    // What the session reports; a fact it does not report is absent.
    struct Session {
        std::optional<bool> screenIsLocked;
        // Whether this user's session is the one on the console.
        std::optional<bool> onConsole;
    };

    virtual ~ScreenLockState() = default;
    // The current session's facts; nothing when they cannot be read.
    virtual std::optional<Session> currentSession() const = 0;
    // Called with true on a lock notice and false on an unlock notice, on
    // any thread. A backend without notices never calls it.
    virtual void setNoticeHandler(std::function<void(bool locked)> handler) = 0;
};

}  // namespace tolvane::platform
