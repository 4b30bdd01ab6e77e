#pragma once
// A picture source whose compositor connection is read on the capture
// stream's I/O loop (the X11 source on "x11.capture", wlroots' screen-copy on
// "wayland.capture"). The stream asks on the loop and the source answers
// there: it reads its connection while an ask is under way (a watch of the
// connection's descriptor, paused between asks, so that events wait in the
// socket until the stream asks again, as they would beside a blocking read),
// and the ask's deadline is a timer descriptor the loop polls beside it (no
// other thread wakes for it; before the deadline, the same descriptor brings
// the time a change held for the ask may go: holdUntil()). A picture handed
// over is converted before hand() returns: the memory it lends is free again
// once it does.
//
// A subclass connects on the thread that opens it, then calls
// watchConnection(); from then on its connection is used on the loop alone.
// Its destructor, on the loop or once the loop has ended, calls
// stopWatching() before it lets the connection go. A subclass that keeps work
// going between asks (a copy the compositor makes meanwhile) watches its
// connection between asks too (readBetweenAsks).

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/linux/shared/CaptureStream.h"
#include "common/IoLoop.h"
#include "common/SequenceChecker.h"

namespace tolvane::platform {

class LoopPictureSource : public CompositorPictureSource {
public:
    ~LoopPictureSource() override;

    // On the loop. A new ask replaces one under way.
    void ask(const Ask& ask, Answer answer) final;
    void cancel() final;

protected:
    explicit LoopPictureSource(common::IoLoop& loop);

    // On the opening thread, once connected: `fd` is watched on the loop
    // while an ask is under way.
    void watchConnection(int fd);
    // Stops watching: first thing in a subclass's destructor.
    void stopWatching();

    // On the loop, while an ask is under way, whenever it may be answered:
    // when it comes, after readable(), and at the time a change was held
    // until. Ends it with hand(), nothingNew() or end(), or returns to wait
    // for the next of these; at the ask's deadline it is called once more
    // and the ask then ends with nothing new, unless answered.
    virtual void proceed(const Ask& ask) = 0;
    // On the loop, when the connection reported `revents` during an ask;
    // proceeds by default.
    virtual void readable(const Ask& ask, short revents);
    // On the loop, when the connection reported `revents` with no ask under
    // way (only after readBetweenAsks()); false: not watched again until the
    // next ask (the connection broke).
    virtual bool readableBetweenAsks(short revents) {
        (void)revents;
        return false;
    }
    // On the opening thread, before watchConnection(): the connection is
    // watched between asks too (readableBetweenAsks()).
    void readBetweenAsks() { betweenAsks_ = true; }

    // On the loop: ends the ask under way with `picture`, and with
    // `changed`, the rows that may have changed in it since the picture
    // handed over before (none: any of them may have). No-op with none
    // under way.
    void hand(Picture picture, std::optional<std::vector<RowSpan>> changed = std::nullopt);
    // On the loop: ends the ask under way with nothing new; no-op with
    // none under way.
    void nothingNew();
    // On the loop: ends the ask under way with the failure `why`: the
    // source has ended.
    void end(common::Status why);
    // On the loop, during an ask: proceed() is called again at `at` (a
    // change held until then), if that comes before the ask's deadline. The
    // ask's timer descriptor is set to it: no other thread wakes for it.
    void holdUntil(std::chrono::steady_clock::time_point at);
    // Whether an ask is under way.
    bool asked() const { return asked_.has_value(); }

    common::IoLoop& loop_;
    // The loop's: what runs there, the subclass's protocol work too, checks it.
    common::SequenceChecker sequence_{common::SequenceChecker::detached};

private:
    void finish(const common::StatusOr<Next>& next, const Picture& picture);
    // Sets the timer descriptor to `at`.
    void setTimer(std::chrono::steady_clock::time_point at);

    common::IoLoop::Watch watch_;
    std::optional<Ask> asked_;
    Answer answer_;
    // The ask's deadline (or the time a change is held until, before it): a
    // timer descriptor watched during an ask.
    int deadlineFd_ = -1;
    common::IoLoop::Watch deadline_;
    // The rows that changed in the picture being handed over.
    std::vector<RowSpan> handedRows_;
    bool betweenAsks_ = false;  // set before the loop watches
};

}  // namespace tolvane::platform
