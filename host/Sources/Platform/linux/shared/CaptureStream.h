#pragma once
// The capture stream every desktop family shares. A backend supplies the
// pictures of one output (a CompositorPictureSource: an X server's root
// window, wlroots' screen-copy, or a PipeWire stream from Mutter or the
// portal); the stream paces them at the minimum frame interval on a thread
// of its own ("capture.screen"; from a source that follows the compositor's
// refresh it asks up to half an interval early, so that the frame drawn
// just before an interval ends is taken rather than the one after, the
// interval still kept on average; from a source that tells a fresh change
// from ongoing change, a fresh one is taken once a quarter of an interval
// has passed since the last picture, while ongoing change keeps to the
// interval's grid), converts each
// new picture straight from the compositor's buffer (CaptureConverter) and
// delivers it as `complete`, or `idle` when the compositor had nothing new
// within an interval; after an `idle` it waits for a change for up to
// kCaptureQuietInterval, and says `idle` again when none came. A new display or pointer setting opens a new source;
// other settings take effect at the next frame, which is always complete.
// A source that ends (output gone, compositor gone, a picture the host
// cannot convert) ends the stream through its stop handler.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "Platform/ScreenCapture.h"
#include "Platform/linux/shared/CaptureConverter.h"
#include "common/Status.h"

namespace tolvane::platform {

class CompositorPictureSource {
public:
    // Rows of 4 bytes a pixel (blue, green, red, unused), valid during the
    // call that hands them over: the top row at `pixels`, the next `stride`
    // bytes on (a negative stride for a picture stored bottom row first).
    struct Picture {
        const std::uint8_t* pixels = nullptr;
        int stride = 0;
        int width = 0;
        int height = 0;
        // The rows that changed since the picture handed over before; none:
        // any of them may have.
        std::optional<std::span<const RowSpan>> changed;
        // That picture, where the source still has it (same size and
        // stride, valid during the call): `changed` are then the rows that
        // may have changed, compared with it as they are converted.
        const std::uint8_t* previous = nullptr;
        // The columns outside which the rows of `changed` did not change
        // (where the compositor said so): compared only within them.
        std::optional<ColumnSpan> changedColumns;
        // When the compositor drew the picture, where the source knows (on
        // the steady clock): a source that follows the refresh is asked for
        // the next picture half an interval after that rather than after the
        // picture was handed over, so that a copy that came late does not
        // push the ask past the next refresh. A time after the handing, or
        // more than an interval before it, is not taken.
        std::optional<std::chrono::steady_clock::time_point> drawnAt;
    };
    // What a wait came to: a picture handed over, or nothing new (by the
    // deadline, or woken). A source that ended (its output or compositor
    // gone, a picture it cannot hand over) answers a failure that says why.
    enum class Next { picture, unchanged };
    using Use = std::function<void(const Picture&)>;

    virtual ~CompositorPictureSource() = default;
    // Waits until `deadline` at most for a picture newer than the last one
    // handed over (or, with `again`, takes the last one when there is one)
    // and hands it to `use`.
    virtual common::StatusOr<Next> next(std::chrono::steady_clock::time_point deadline, bool again, const Use& use) = 0;
    // Whether the source tells a fresh change from ongoing change and holds
    // a change until the time given for it (nextHeld()): the stream then
    // asks as soon as it has taken a picture, and its own thread sleeps
    // until the source answers. One that does not keeps its pictures to the
    // frame interval. A change is fresh where it falls on a part of the
    // picture that stood still in the last pictures handed over (someone
    // typed, a window opened), and ongoing where that part changed in them
    // too (a video, an animation).
    virtual bool holdsChanges() const { return false; }
    // Waits until `deadline` at most and hands over a picture as next() does
    // (not `again`): of a fresh change once `freshFrom` has come, of any
    // change once `from` has come; a change that comes earlier waits until
    // then. `unchanged` at `deadline` or when woken. Only where
    // holdsChanges().
    virtual common::StatusOr<Next> nextHeld(std::chrono::steady_clock::time_point freshFrom,
                                            std::chrono::steady_clock::time_point from,
                                            std::chrono::steady_clock::time_point deadline, const Use& use) {
        (void)freshFrom;
        (void)from;
        (void)deadline;
        (void)use;
        return common::Status::unsupported("this picture source does not hold a change");
    }
    // Makes a waiting next() or nextHeld() return soon; any thread.
    virtual void wake() = 0;
    // Whether new pictures come only as the compositor draws its frames,
    // on its refresh (screen-copy, a PipeWire screen cast), rather than as
    // soon as something changed (X11's damage).
    virtual bool followsRefresh() const { return false; }
};

// When the stream asks its source for the next picture: kept by the
// stream's thread, and apart from it so that its arithmetic can be checked on
// times of one's choosing.
struct CapturePacing {
    using Clock = std::chrono::steady_clock;
    // When the next picture is due; from when it is asked for; from when a
    // fresh change is taken, where the source can tell one.
    Clock::time_point grid;
    Clock::time_point allowed;
    Clock::time_point freshFrom;

    explicit CapturePacing(Clock::time_point now) { restart(now); }
    // Nothing new came: the next picture may be taken from `now`.
    void restart(Clock::time_point now) { grid = allowed = freshFrom = now; }
    // A picture was handed over at `handed`, drawn at `drawn` where the
    // source said so (see Picture::drawnAt), by a source that follows the
    // compositor's refresh or not.
    void took(Clock::time_point handed, std::optional<Clock::time_point> drawn, Clock::duration interval,
              bool followsRefresh);
};

// Opens the source of `display`, drawing the pointer into it or not; a
// failure that says why when it cannot.
using OpenPictureSource =
    std::function<common::StatusOr<std::unique_ptr<CompositorPictureSource>>(std::uint32_t display, bool showsCursor)>;
// Whether `display` can be captured now; updateDisplay refuses one that
// cannot. None: every display is taken, and a missing one ends the stream.
using DisplayAvailable = std::function<common::Status(std::uint32_t display)>;

std::unique_ptr<ScreenCapture::Stream> makeCompositorCaptureStream(OpenPictureSource open, std::uint32_t display,
                                                                   const CaptureSettings& settings,
                                                                   ScreenCapture::FrameHandler onFrame,
                                                                   ScreenCapture::StopHandler onStop,
                                                                   DisplayAvailable available = nullptr);

}  // namespace tolvane::platform
