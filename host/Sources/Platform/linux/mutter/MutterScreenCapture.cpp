/*
 * Builds capture streams for single monitors out of parts shared with other compositors. The
 * monitor list comes from the display object; a stream comes from an OutputCasts filled with
 * Mutter's way of recording a monitor and of hearing that a cast closed. Both callbacks capture
 * what they need themselves, so neither refers back to this object.
 */
#include "Platform/linux/mutter/MutterScreenCapture.h"

#include "Platform/linux/mutter/MutterCast.h"
#include "Platform/linux/mutter/MutterDisplays.h"
#include "Platform/linux/mutter/MutterRemoteDesktop.h"
#include "Platform/linux/shared/ScreenCasts.h"

namespace tolvane::platform {

MutterScreenCapture::MutterScreenCapture(std::shared_ptr<MutterDisplays> displays,
                                         std::shared_ptr<MutterRemoteDesktop> sharing)
    : displays_(std::move(displays)), sharing_(sharing) {}

MutterScreenCapture::~MutterScreenCapture() = default;

bool MutterScreenCapture::reachable() const {
    return displays_->refresh();
}

common::StatusOr<std::vector<std::uint32_t>> MutterScreenCapture::shareableDisplays() {
    // A failed refresh is returned as an error, so an old list is not passed off as the current
    // one.
    if (!displays_->refresh()) return common::Status::failed("Mutter does not list its monitors");
    return displays_->onlineDisplays();
}

std::unique_ptr<ScreenCapture::Stream> MutterScreenCapture::makeStream(std::uint32_t display,
                                                                       const CaptureSettings& settings,
                                                                       FrameHandler onFrame, StopHandler onStop) {
    OutputCasts casts;
    casts.displays = displays_;
    casts.pipeWireSocket = displays_->pipeWireSocket();
    casts.compositor = "Mutter";
    casts.cast = [displays = displays_](const std::string& connector,
                                        bool cursor) -> common::StatusOr<std::unique_ptr<ScreenCast>> {
        // The bus address is read when the cast is made, through the callback's own share of the
        // display object.
        auto cast = MutterCast::recordMonitor(displays->busAddress(), connector, cursor);
        if (!cast.ok()) return cast.status();
        return std::unique_ptr<ScreenCast>(std::move(*cast));
    };
    casts.closedWhy = "GNOME closed the screen cast";
    // GNOME Shell's "Turn off" closes every cast: the person at the
    // computer stopped the sharing, said before the stream ends.
    casts.onClosed = [sharing = sharing_] {
        // The weak reference keeps a stream from prolonging the sharing object's life; with none
        // given, lock() yields null and nothing is told.
        if (auto s = sharing.lock()) s->endedByDesktop("the person at the computer stopped sharing the screen");
    };
    return makeCompositorCaptureStream("pipewire.video", openOutputCasts(std::move(casts)), display, settings,
                                       std::move(onFrame), std::move(onStop));
}
}  // namespace tolvane::platform
