#pragma once
// Screen capture on an X server. A display is one RandR monitor of the
// screen (see X11Displays). Each stream is the shared capture stream
// (CaptureStream) over a picture source with a connection of its own, read
// on the stream's I/O loop ("x11.capture", LoopPictureSource): it
// fetches the monitor's part of the root window into shared memory (MIT-SHM;
// plain XGetImage when the server refuses shared memory, e.g. over the
// network) and draws the pointer from XFixes into it when asked. XDamage
// tells what on the monitor changed: a change is fetched as soon as its
// damage event arrives, or one minimum frame interval after the previous
// fetch if that is later, and only the rows that XFixes' damage rectangles
// (and the pointer's old and new place) cover are fetched and converted.
// A change where the screen stood still in the last pictures is fresh: on a
// screen that keeps changing elsewhere it is fetched once a quarter of an
// interval has passed, not at the next point of the interval's grid. When a frame interval passes without
// damage the pointer is looked at, and when it stayed the frame is `idle`
// without an image. A monitor that goes away or a lost server ends the
// stream through its stop handler; a display that is not a monitor is
// refused by updateDisplay.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "Platform/ScreenCapture.h"
#include "Platform/linux/shared/CaptureConverter.h"
#include "common/IoLoop.h"

namespace tolvane::platform {

class X11Connection;
class CompositorPictureSource;

// Fetches rectangles of the root window: into one shared-memory picture
// (MIT-SHM) while the server agrees, else with XGetImage. One thread at a time.
class X11ScreenGrabber {
public:
    X11ScreenGrabber(const X11Connection& connection, bool sharedMemory);
    ~X11ScreenGrabber();
    X11ScreenGrabber(const X11ScreenGrabber&) = delete;
    X11ScreenGrabber& operator=(const X11ScreenGrabber&) = delete;

    // Rows of 4 bytes a pixel (blue, green, red, unused), valid until the
    // next fetch.
    struct Picture {
        std::uint8_t* pixels = nullptr;
        int stride = 0;
        int width = 0;
        int height = 0;
    };
    // Nothing when the server gave no picture of 4 bytes a pixel.
    std::optional<Picture> fetch(int x, int y, int width, int height);
    // Fetches only `rows` (of the rectangle, in its own rows) into the
    // picture fetched before, when that was of the same rectangle through
    // shared memory; otherwise the whole rectangle, and `whole` says so.
    std::optional<Picture> fetchRows(int x, int y, int width, int height, std::span<const RowSpan> rows,
                                     bool& whole);
    // Whether frames still go through shared memory.
    bool sharedMemory() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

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

    common::StatusOr<std::vector<std::uint32_t>> shareableDisplays() override;
    std::unique_ptr<Stream> makeStream(std::uint32_t display, const CaptureSettings& settings, FrameHandler onFrame,
                                       StopHandler onStop) override;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// The pictures of `display` (a monitor) from a connection of their own, read
// on `loop`, as each stream of X11ScreenCapture takes them; the pointer drawn in when
// `showsCursor`. A change is fresh (taken early by a held ask) where most of a damaged
// rectangle lies outside what was damaged in each of the last two pictures.
// A failure when the server or the monitor cannot be had.
common::StatusOr<std::unique_ptr<CompositorPictureSource>> openX11PictureSource(
    common::IoLoop& loop, const X11ScreenCapture::Options& options, std::uint32_t display, bool showsCursor);

}  // namespace tolvane::platform
