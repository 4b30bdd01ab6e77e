#pragma once
// Capture of one display's picture as a stream of images: which displays can
// be captured, a stream per display with its settings (size, frame interval,
// pixel format, colour matrix, pointer), changes of those settings and of
// the display while it runs, and a callback when the system ends it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Status.h"

namespace tolvane::platform {

enum class CapturePixelFormat {
    bgra,  // one plane, 4 bytes a pixel: blue, green, red, alpha
    nv12,  // 8-bit bi-planar 4:2:0: a luma plane and an interleaved chroma plane at half size
    i420,  // 8-bit planar 4:2:0: a luma plane, then Cb and Cr planes at half width and height
};

enum class CaptureColorMatrix { rec601, rec709, rec2020 };

// What the capture says of each delivered frame. Only `complete` frames carry
// a new picture; `blank`, `suspended` and `stopped` ones were delivered
// without drawing; `idle` means nothing changed; `started` opens a stream.
enum class CaptureFrameStatus { complete, idle, blank, suspended, started, stopped };

// A stream may go quiet on a still screen: after an `idle` frame the next
// frame may come this long after it (seconds), unless something changes
// first. Before the first `idle` of a still period frames keep to the frame
// interval.
inline constexpr double kCaptureQuietInterval = 1.0;

// A rectangle of a picture: columns [left, right) of rows [top, bottom).
struct PictureRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    bool operator==(const PictureRect&) const = default;
};

// One captured picture. Planes hold `height` rows (the chroma planes of nv12
// and i420 half as many) of `stride` bytes each.
struct CapturedImage {
    int width = 0;
    int height = 0;
    CapturePixelFormat format = CapturePixelFormat::nv12;
    bool fullRange = false;
    struct Plane {
        std::vector<std::uint8_t> bytes;
        int stride = 0;
        bool operator==(const Plane&) const = default;
    };
    std::vector<Plane> planes;
    // Where this picture may differ from the picture the stream delivered
    // before it, in this picture's pixels (empty: nowhere); none: anywhere
    // (the first picture, one after new settings, a source that cannot say).
    // The encoder skips what did not change.
    std::optional<std::vector<PictureRect>> changed;
};

struct CaptureSettings {
    int width = 0;
    int height = 0;
    // Shortest time between two delivered frames, seconds.
    double minimumFrameInterval = 0;
    CapturePixelFormat pixelFormat = CapturePixelFormat::nv12;
    bool fullRange = false;
    CaptureColorMatrix colorMatrix = CaptureColorMatrix::rec709;
    int queueDepth = 6;
    bool showsCursor = true;
    // The display's picture is fitted into width by height, aspect kept.
    bool preservesAspectRatio = true;
    bool operator==(const CaptureSettings&) const = default;
};

class ScreenCapture {
public:
    // Called on the capture's own thread for every frame it delivers; `image`
    // is present with `complete` frames.
    using FrameHandler =
        std::function<void(CaptureFrameStatus status, std::shared_ptr<const CapturedImage> image)>;
    // Called once when the system ends a running stream by itself, with what
    // ended it.
    using StopHandler = std::function<void(const common::Status& error)>;

    class Stream {
    public:
        virtual ~Stream() = default;
        // Starts delivering frames; the error when capture cannot start.
        virtual common::Status start() = 0;
        // Stops delivering frames and waits until no handler runs any more.
        virtual void stop() = 0;
        // New settings for the running stream; the error when refused.
        virtual common::Status updateSettings(const CaptureSettings& settings) = 0;
        // Captures another display from now on; the error when refused.
        virtual common::Status updateDisplay(std::uint32_t display) = 0;
    };

    virtual ~ScreenCapture() = default;

    // The displays that can be captured now, or why they cannot be listed.
    virtual common::StatusOr<std::vector<std::uint32_t>> shareableDisplays() = 0;
    // A stream of `display`, not yet started.
    virtual std::unique_ptr<Stream> makeStream(std::uint32_t display, const CaptureSettings& settings,
                                               FrameHandler onFrame, StopHandler onStop) = 0;
};

}  // namespace tolvane::platform
