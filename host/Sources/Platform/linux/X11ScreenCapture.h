#pragma once
// Screen capture on an X server. A display is one RandR monitor of the
// screen (see X11Displays). Each stream has its own connection and thread:
// at most once per minimum frame interval it fetches the monitor's part of
// the root window into shared memory (MIT-SHM; plain XGetImage when the
// server refuses shared memory, e.g. over the network), draws the pointer
// from XFixes into it when asked, converts it (CaptureConverter) and hands
// it on as `complete`. XDamage tells whether anything on the monitor changed;
// when nothing did (and the pointer stayed), the frame is `idle` without an
// image. A monitor that goes away or a lost server ends the stream through
// its stop handler. Settings and display changes take effect at the next
// frame, which is always a complete one.

#include <string>

#include "Platform/ScreenCapture.h"

namespace tolvane::platform {

class X11ScreenCapture final : public ScreenCapture {
public:
    struct Options {
        // The X display to capture (":0").
        std::string displayName;
        // False: fetch with XGetImage even where shared memory would work.
        bool sharedMemory = true;
    };
    explicit X11ScreenCapture(Options options);
    ~X11ScreenCapture() override;

    // Whether the X display can be reached now.
    bool reachable();

    std::optional<CaptureError> shareableDisplays(std::vector<std::uint32_t>& displays) override;
    std::unique_ptr<Stream> makeStream(std::uint32_t display, const CaptureSettings& settings, FrameHandler onFrame,
                                       StopHandler onStop) override;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace tolvane::platform
