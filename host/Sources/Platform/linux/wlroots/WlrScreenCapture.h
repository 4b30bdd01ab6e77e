#pragma once
// Screen capture on a wlroots compositor (sway and others) through its
// screen-copy protocol (zwlr_screencopy_manager_v1), straight from the
// compositor without a portal or PipeWire. Each stream has its own Wayland
// connection, read on the stream's I/O loop ("wayland.capture",
// LoopPictureSource): it keeps two copies of its output pending into
// shared-memory buffers of its own, between the stream's asks too
// (copy_with_damage, so that a copy completes only when the output changed:
// nothing new within a frame interval is `idle`; with none pending, sway
// shows a full-screen window directly and reports the whole output damaged
// once a copy is asked for again), the
// compositor draws the pointer into it when the settings show it, and the
// buffer is converted where it lies (see CaptureStream): of the rows the
// compositor damaged, only the pairs that differ from the copy before,
// compared within the damaged columns alone. Outputs are
// found by their connector name among the compositor's wl_output globals; an
// output that goes, a failed copy, a pixel format other than BGRx/BGRA, an
// empty or oversized picture or a compositor that exits end the stream
// through its stop handler.

#include <memory>
#include <string>

#include "Platform/ScreenCapture.h"
#include "common/IoLoop.h"
#include "common/Status.h"

namespace tolvane::platform {

class WaylandDisplays;
class CompositorPictureSource;

class WlrScreenCapture final : public ScreenCapture {
public:
    // `waylandDisplay`: the compositor's socket ("wayland-1", or a path);
    // `displays`: its outputs, for their identifiers and connector names.
    WlrScreenCapture(std::string waylandDisplay, std::shared_ptr<WaylandDisplays> displays);
    ~WlrScreenCapture() override;

    // Whether the compositor answers and offers screen-copy now.
    bool reachable() const;

    common::StatusOr<std::vector<std::uint32_t>> shareableDisplays() override;
    std::unique_ptr<Stream> makeStream(std::uint32_t display, const CaptureSettings& settings, FrameHandler onFrame,
                                       StopHandler onStop) override;

private:
    std::string waylandDisplay_;
    std::shared_ptr<WaylandDisplays> displays_;
};

// The pictures of the output named `connector` (its wl_output name), from a
// connection of their own read on `loop`, as each stream of WlrScreenCapture takes them
// (where the stream also ends them once the host no longer lists the
// output); the pointer drawn in when `showsCursor`. A failure when the
// compositor or the output cannot be had.
common::StatusOr<std::unique_ptr<CompositorPictureSource>> openScreenCopySource(common::IoLoop& loop,
                                                                                const std::string& waylandDisplay,
                                                                                const std::string& connector,
                                                                                bool showsCursor);

}  // namespace tolvane::platform
