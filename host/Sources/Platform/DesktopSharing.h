#pragma once
// What the desktop shows while somebody streams this computer: GNOME Shell's
// screen-sharing and remote-control indicator stays on while a remote-desktop
// or screen-cast session of Mutter's exists. The engine begins the sharing
// when a streaming session starts and ends it when the streaming session
// ends, so the indicator is on exactly while somebody streams; the person at
// the computer may end it from the desktop (GNOME's "Turn off"), and the
// streaming session then ends too. A platform whose desktop shows nothing of
// the kind has none (the engine then skips it).

#include <functional>

#include "common/Status.h"

namespace tolvane::platform {

class DesktopSharing {
public:
    // The desktop ended the sharing by itself: `cancelled` when the person at
    // the computer turned it off, another code when the desktop went away;
    // the message says so in words. Called at most once per begin(), on a
    // thread of the backend's, never after end() returned.
    using EndHandler = std::function<void(const common::Status& why)>;

    virtual ~DesktopSharing() = default;

    // Opens what the desktop needs while somebody streams (input, the
    // clipboard and the picture go through it); the error when the desktop
    // refuses. A second begin() while one is open keeps the open one and
    // takes the new handler.
    virtual common::Status begin(EndHandler onEnded) = 0;
    // Closes it; nothing when none is open. The handler is not called.
    virtual void end() = 0;
};

}  // namespace tolvane::platform
