#pragma once
// Screen capture on GNOME (Wayland) through Mutter's own services on the
// session bus: each stream opens a screen-cast session of its own, records
// its monitor (RecordMonitor, the pointer
// embedded in the picture when the settings show it) and reads the picture
// from the PipeWire node Mutter names (PipeWireVideo). Mutter asks no
// consent of a program of the user's own session. Mutter sends a picture
// only when the screen changed: an interval without one is `idle`. The
// session closed by Mutter, its monitor gone, its node gone or PipeWire gone
// end the stream through its stop handler.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Platform/ScreenCapture.h"

namespace tolvane::platform {

class MutterDisplays;
class MutterRemoteDesktop;

class MutterScreenCapture final : public ScreenCapture {
public:
    // A cast Mutter closes while `sharing` is open is the person at the
    // computer stopping the sharing: `sharing` hears it (none: only the
    // stream ends).
    explicit MutterScreenCapture(std::shared_ptr<MutterDisplays> displays,
                                 std::shared_ptr<MutterRemoteDesktop> sharing = nullptr);
    ~MutterScreenCapture() override;

    // Whether Mutter answers now.
    bool reachable() const;

    common::StatusOr<std::vector<std::uint32_t>> shareableDisplays() override;
    std::unique_ptr<Stream> makeStream(std::uint32_t display, const CaptureSettings& settings, FrameHandler onFrame,
                                       StopHandler onStop) override;

private:
    std::shared_ptr<MutterDisplays> displays_;
    std::weak_ptr<MutterRemoteDesktop> sharing_;
};

}  // namespace tolvane::platform
