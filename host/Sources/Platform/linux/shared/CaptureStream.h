#pragma once
// The capture stream every desktop family shares. A backend supplies the
// pictures of one output (a CompositorPictureSource: an X server's root
// window, wlroots' screen-copy, or a PipeWire stream from Mutter, KWin or the
// portal). The stream and its source share one I/O loop, named for the
// backend ("x11.capture", "wayland.capture", "pipewire.video"): the source
// watches its connection there, and the stream asks it for pictures there,
// paced by the loop's timers at the minimum frame interval (from a source
// that follows the compositor's refresh it asks up to half an interval
// early, so that the frame drawn just before an interval ends is taken rather
// than the one after, the interval still kept on average; from a source that
// tells a fresh change from ongoing change, a fresh one is taken as it
// comes, in the place of the grid's next point, while ongoing change keeps
// to the interval's grid: no interval of the grid holds two pictures). The source answers an ask when it has
// a picture, on the loop; the stream converts it there straight from the
// compositor's buffer (CaptureConverter) and delivers it as `complete`, or
// `idle` when the compositor had nothing new within an interval; after an
// `idle` it waits for a change for up to kCaptureQuietInterval, and says
// `idle` again when none came. The frame and stop handlers run on the loop;
// a receiver posts onwards (the video pipeline to its capture sequence). A
// new display or pointer setting opens a new source; other settings take
// effect at the next frame, which is always complete. A source that ends
// (output gone, compositor gone, a cast closed, a picture the host cannot
// convert) ends the stream through its stop handler, with the source's
// reason: as an answer to an ask, or as an event between asks
// (CompositorPictureSource::whenEnded). stop() waits for the loop at most
// kCaptureStopLimit; a loop stuck longer (a compositor call that does not
// return) is left to end on its own, with one log line. A handler may stop
// its own stream: nothing is delivered after, and the source and the loop go
// in a task of the loop's own once the handler's task is over. No thread
// besides the loop is started or waited for.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "Platform/ScreenCapture.h"
#include "Platform/linux/shared/CaptureConverter.h"
#include "common/IoLoop.h"
#include "common/Scheduler.h"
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
    enum class Next { picture, unchanged };
    using Clock = std::chrono::steady_clock;
    // What the stream asks for.
    struct Ask {
        // The ask is answered by then at the latest (`unchanged` when
        // nothing new came).
        Clock::time_point deadline;
        // The first picture, or the first after new settings: the last
        // picture is taken again where there is one.
        bool again = false;
        // Only for a source that holdsChanges(): a fresh change is taken from
        // `freshFrom`, any change from `from`; a change that comes earlier
        // waits until then. Both the distant past for a plain ask.
        Clock::time_point freshFrom = Clock::time_point::min();
        Clock::time_point from = Clock::time_point::min();
    };
    // An ask's answer, on the loop: `picture` with Next::picture, valid
    // during the call (the stream converts it before it returns); nothing
    // new; or the failure that ended the source, which says why (its output
    // or compositor gone, a picture it cannot hand over). After a failure
    // the source is not asked again.
    using Answer = std::function<void(const common::StatusOr<Next>& next, const Picture& picture)>;
    using Use = std::function<void(const Picture&)>;

    // Destroyed on its loop, or once the loop has ended.
    virtual ~CompositorPictureSource() = default;
    // On the loop: answers through `answer` exactly once, on the loop, by
    // `ask.deadline` (also from within this call, when it has a picture at
    // once), unless cancel() or a new ask comes first.
    virtual void ask(const Ask& ask, Answer answer) = 0;
    // On the loop: the ask under way, if any, is dropped unanswered.
    virtual void cancel() = 0;
    // An end that comes while no ask is under way (the display's connection
    // lost, a cast the compositor closed, a node that never sent a picture):
    // told once through `ended`, on the loop, as it comes; an end during an
    // ask is that ask's answer instead. The source is not asked again after
    // either. Set on the loop before the first ask; a source that finds its
    // end only when asked keeps the default.
    using Ended = std::function<void(const common::Status& why)>;
    virtual void whenEnded(Ended ended) { (void)ended; }
    // Whether the source tells a fresh change from ongoing change and holds
    // a change until the time given for it (Ask::freshFrom and from): the
    // stream then asks as soon as it has taken a picture, and the loop sleeps
    // until the source answers. One that does not keeps its pictures to the
    // frame interval. A change is fresh where it falls on a part of the
    // picture that stood still in the last pictures handed over (someone
    // typed, a window opened), and ongoing where that part changed in them
    // too (a video, an animation).
    virtual bool holdsChanges() const { return false; }
    // Whether new pictures come only as the compositor draws its frames,
    // on its refresh (screen-copy, a PipeWire screen cast), rather than as
    // soon as something changed (X11's damage).
    virtual bool followsRefresh() const { return false; }
};

// When the stream asks its source for the next picture: kept by the
// stream's loop, and apart from it so that its arithmetic can be checked on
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

// How long stop() waits for the stream's loop to finish what it is doing.
inline constexpr std::chrono::seconds kCaptureStopLimit{5};

// Opens the source of `display` on `loop` (the stream's), drawing the pointer
// into it or not; a failure that says why when it cannot. Called on the
// thread that starts the stream, later on the loop.
using OpenPictureSource = std::function<common::StatusOr<std::unique_ptr<CompositorPictureSource>>(
    common::IoLoop& loop, std::uint32_t display, bool showsCursor)>;
// Whether `display` can be captured now; updateDisplay refuses one that
// cannot. None: every display is taken, and a missing one ends the stream.
using DisplayAvailable = std::function<common::Status(std::uint32_t display)>;

// A stream whose loop is named `loopLabel`; its handlers run on that loop.
// `scheduler`: the loop's timers and the clock the pacing reads (none: the
// system's), so that a test can drive the pacing on a clock of its own; it
// outlives the stream.
std::unique_ptr<ScreenCapture::Stream> makeCompositorCaptureStream(std::string loopLabel, OpenPictureSource open,
                                                                   std::uint32_t display,
                                                                   const CaptureSettings& settings,
                                                                   ScreenCapture::FrameHandler onFrame,
                                                                   ScreenCapture::StopHandler onStop,
                                                                   DisplayAvailable available = nullptr,
                                                                   common::Scheduler* scheduler = nullptr);

}  // namespace tolvane::platform
