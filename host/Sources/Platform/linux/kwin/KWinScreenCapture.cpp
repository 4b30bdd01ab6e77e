/*
 * Offers KWin's outputs for capture and builds their streams. Outputs and casts both come from the
 * shared KWinDisplays and its connection; what is KWin's own is packed into an OutputCasts, and
 * the shared compositor stream does the rest with it.
 */
#include "Platform/linux/kwin/KWinScreenCapture.h"

#include "Platform/linux/kwin/KWinDisplays.h"
#include "Platform/linux/shared/ScreenCasts.h"

namespace tolvane::platform {

KWinScreenCapture::KWinScreenCapture(std::shared_ptr<KWinDisplays> displays, std::string pipeWireSocket)
    : displays_(std::move(displays)), pipeWireSocket_(std::move(pipeWireSocket)) {}

KWinScreenCapture::~KWinScreenCapture() = default;

bool KWinScreenCapture::reachable() const {
    // The version is checked first, so the outputs are not refreshed when KWin offers no screen
    // casts.
    return displays_->connection()->screencastVersion() > 0 && displays_->refresh();
}

common::StatusOr<std::vector<std::uint32_t>> KWinScreenCapture::shareableDisplays() {
    // A failed refresh is returned as an error, so it cannot be mistaken for a KWin without
    // outputs.
    if (!displays_->refresh()) return common::Status::failed("KWin does not list its outputs");
    return displays_->onlineDisplays();
}

std::unique_ptr<ScreenCapture::Stream> KWinScreenCapture::makeStream(std::uint32_t display,
                                                                     const CaptureSettings& settings,
                                                                     FrameHandler onFrame, StopHandler onStop) {
    return makeStream(display, settings, std::move(onFrame), std::move(onStop), nullptr);
}

std::unique_ptr<ScreenCapture::Stream> KWinScreenCapture::makeStream(std::uint32_t display,
                                                                     const CaptureSettings& settings,
                                                                     FrameHandler onFrame, StopHandler onStop,
                                                                     std::function<void()> streaming) {
    OutputCasts casts;
    casts.displays = displays_;
    casts.pipeWireSocket = pipeWireSocket_;
    casts.compositor = "KWin";
    // The lambda holds its own reference to the displays, so it does not depend on this object's
    // lifetime. It asks for the connection at each cast instead of keeping one from when the
    // stream was made.
    casts.cast = [displays = displays_](const std::string& connector,
                                        bool cursor) -> common::StatusOr<std::unique_ptr<ScreenCast>> {
        auto cast = displays->connection()->streamOutput(connector, cursor);
        if (!cast.ok()) return cast.status();
        return std::unique_ptr<ScreenCast>(std::move(*cast));
    };
    casts.closedWhy = "KWin closed the screen cast";
    casts.streaming = std::move(streaming);
    return makeCompositorCaptureStream("pipewire.video", openOutputCasts(std::move(casts)), display, settings,
                                       std::move(onFrame), std::move(onStop));
}
}  // namespace tolvane::platform
