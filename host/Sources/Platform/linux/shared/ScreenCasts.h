#pragma once
// What the families whose compositor casts its outputs to PipeWire share
// (Mutter's screen-cast sessions, KWin's screen casts): the picture of an
// output's cast, and a virtual display that is an output the compositor
// makes for a cast of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Platform/VirtualDisplays.h"
#include "Platform/linux/shared/CaptureStream.h"
#include "Platform/linux/shared/WaylandDisplays.h"
#include "common/IoLoop.h"
#include "common/Status.h"

namespace tolvane::platform {

// A compositor's screen cast: the PipeWire node its picture comes through.
// The cast lasts as long as this object.
class ScreenCast {
public:
    virtual ~ScreenCast() = default;
    virtual std::uint32_t nodeId() const = 0;
    // From now on `closed` is told once, on `loop` (the capture stream's),
    // when the compositor closes the cast: at once where it did already.
    // Called on that loop; the cast is destroyed there too, and nothing is
    // told after it goes.
    virtual void whenClosed(common::IoLoop& loop, std::function<void()> closed) = 0;
};

struct OutputCasts {
    std::shared_ptr<WaylandDisplays> displays;
    // The PipeWire daemon the compositor streams through (the session's when
    // empty).
    std::string pipeWireSocket;
    // The compositor, as the log names it ("KWin").
    std::string compositor;
    // Casts the output on `connector`, the pointer drawn into the picture or
    // hidden; a failure when the compositor refuses.
    std::function<common::StatusOr<std::unique_ptr<ScreenCast>>(const std::string& connector, bool cursor)> cast;
    // What the stream's end says when the compositor closed the cast, and
    // who hears of it first (none: only the stream ends).
    std::string closedWhy;
    std::function<void()> onClosed;
    // Told once when the cast's PipeWire stream first reaches "streaming"
    // (PipeWireTarget::streaming); none: not told.
    std::function<void()> streaming;
};

// Opens a display's picture as a cast of its output, read from the node's
// PipeWire stream. The picture ends when the compositor closes the cast (an
// event on the stream's loop) or the display leaves the compositor's list
// (looked at before each ask); the cast goes after the picture's consumer.
OpenPictureSource openOutputCasts(OutputCasts casts);

struct CastVirtualOutputs {
    std::weak_ptr<WaylandDisplays> displays;
    // The compositor and what it calls such an output, for the errors
    // ("Mutter", "virtual display").
    std::string compositor;
    std::string noun;
    // Makes the cast that brings an output of `mode` into being; a failure
    // when the compositor refuses. What it returns is held as long as the
    // display, and the output goes when it is let go of.
    std::function<common::StatusOr<std::shared_ptr<void>>(const VirtualDisplayModeSpec& mode)> make;
    // Whether the compositor closed the cast `make` made: it makes no
    // output for it (GNOME Shell's nested backend makes no virtual
    // monitors and closes the cast once its consumer asks for a size).
    // None: only the output's coming or the wait's end tells.
    std::function<bool(const std::shared_ptr<void>& made)> closed;
};

// A virtual display made at the first mode its settings ask for; it keeps
// that mode.
std::unique_ptr<VirtualDisplays::Display> makeCastVirtualDisplay(CastVirtualOutputs outputs);

}  // namespace tolvane::platform
