#pragma once
// Asking the system to lock the screen now.

namespace tolvane::platform {

class ScreenLocker {
public:
    virtual ~ScreenLocker() = default;
    // Whether a request can work (the process has what it needs).
    virtual bool canLock() const = 0;
    // Asks for the lock; returns without waiting for it to take effect.
    virtual void lockScreen() = 0;
};

}  // namespace tolvane::platform
