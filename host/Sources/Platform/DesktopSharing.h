#pragma once
// What the desktop shows while somebody streams this computer: GNOME Shell's
// screen-sharing and remote-control indicator stays on while a remote-desktop
// or screen-cast session of Mutter's exists. The engine begins the sharing
// when a streaming session starts and ends it when the streaming session
// ends, so the indicator is on exactly while somebody streams; the person at
// the computer may end it from the desktop (GNOME's "Turn off"), and the
// streaming session then ends too. A platform whose desktop shows nothing of
// the kind has none (the engine then skips it).

#include <cstdint>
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

    // One streaming session's part in the sharing, from begin() to end().
    using Hold = std::uint64_t;

    virtual ~DesktopSharing() = default;

    // Opens what the desktop needs while somebody streams (input, the
    // clipboard and the picture go through it), or joins what is open (a
    // streaming session that begins before the last one has ended): the
    // caller's hold, or the error when the desktop refuses. Each hold has
    // its own handler.
    virtual common::StatusOr<Hold> begin(EndHandler onEnded) = 0;
    // Ends `hold`: the sharing closes with the last hold. Nothing for a hold
    // that has ended (or that the desktop ended). Its handler is not called
    // after this returns.
    virtual void end(Hold hold) = 0;
};

}  // namespace tolvane::platform
