#pragma once
// Screen capture on KDE Plasma (Wayland) through KWin's own screen casts
// (zkde_screencast_unstable_v1): each stream asks KWin to cast its output
// (stream_output, the pointer embedded in the picture when the settings show
// it, else hidden) and reads the picture from the PipeWire node KWin names
// (PipeWireVideo). KWin sends a picture only when the output changed: an
// interval without one is `idle`. KWin closing the cast, the output gone,
// KWin or PipeWire exiting end the stream through its stop handler.

#include <functional>
#include <memory>
#include <string>

#include "Platform/ScreenCapture.h"

namespace tolvane::platform {

class KWinDisplays;

class KWinScreenCapture final : public ScreenCapture {
public:
    // `pipeWireSocket`: the PipeWire daemon KWin streams through (the
    // session's when empty).
    explicit KWinScreenCapture(std::shared_ptr<KWinDisplays> displays, std::string pipeWireSocket = {});
    ~KWinScreenCapture() override;

    // Whether KWin answers and allows this program its screen casts.
    bool reachable() const;

    common::StatusOr<std::vector<std::uint32_t>> shareableDisplays() override;
    std::unique_ptr<Stream> makeStream(std::uint32_t display, const CaptureSettings& settings, FrameHandler onFrame,
                                       StopHandler onStop) override;
    // The same, telling `streaming` once, on PipeWire's thread, when each
    // cast's stream reaches "streaming": whether pictures then come is
    // KWin's (its headless outputs send none).
    std::unique_ptr<Stream> makeStream(std::uint32_t display, const CaptureSettings& settings, FrameHandler onFrame,
                                       StopHandler onStop, std::function<void()> streaming);

private:
    std::shared_ptr<KWinDisplays> displays_;
    std::string pipeWireSocket_;
};

}  // namespace tolvane::platform
