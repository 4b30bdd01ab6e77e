#pragma once
// The computer announcing that it is about to power off or restart, so the
// app can end its streaming sessions cleanly before the system stops it.
//
// While watching, the backend holds the system's permission to delay the
// power-off for a moment; when the announcement comes it calls the handler
// and keeps delaying until the handler calls `done` (or the system's own
// limit runs out), then lets the power-off go on.

#include <functional>

#include "common/Status.h"

namespace tolvane::platform {

class PowerEvents {
public:
    // `done` may be called from any thread, once.
    using Handler = std::function<void(std::function<void()> done)>;

    virtual ~PowerEvents() = default;
    // Starts watching; `willPowerOff` runs on a thread of the backend's own.
    // Why not when the system offers no such announcement (nothing is called
    // then).
    virtual common::Status start(Handler willPowerOff) = 0;
    // Stops watching and lets go of the delay; no handler runs afterwards.
    virtual void stop() = 0;
};

}  // namespace tolvane::platform
