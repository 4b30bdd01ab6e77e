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
// connection between asks too (readBetweenAsks); any other is watched then
// only for the connection's hang-up (POLLRDHUP: the events that come wait in
// the socket), so that a display lost between asks ends the source as it
// goes (connectionLost()), through the stream's whenEnded.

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
    void whenEnded(Ended ended) final;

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
    // On the loop, when the connection hung up with no ask under way (a
    // source that does not readBetweenAsks()): why the source ends.
    virtual common::Status connectionLost() const {
        return common::Status::unavailable("lost the connection to the compositor");
    }

    // On the loop: ends the ask under way with `picture`, and with
    // `changed`, the rows that may have changed in it since the picture
    // handed over before (none: any of them may have). No-op with none
    // under way.
    void hand(Picture picture, std::optional<std::vector<RowSpan>> changed = std::nullopt);
    // On the loop: ends the ask under way with nothing new; no-op with
    // none under way.
    void nothingNew();
    // On the loop: the source has ended, for `why`: the ask under way ends
    // with that failure, or, with none under way, the stream hears it through
    // whenEnded. Told once; a later ask is answered with it at once.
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

    // What the connection is watched for between asks.
    short idleEvents() const;

    common::IoLoop::Watch watch_;
    std::optional<Ask> asked_;
    Answer answer_;
    Ended ended_;
    std::optional<common::Status> over_;  // why the source ended, once it has
    // The ask's deadline (or the time a change is held until, before it): a
    // timer descriptor watched during an ask.
    int deadlineFd_ = -1;
    common::IoLoop::Watch deadline_;
    // The rows that changed in the picture being handed over.
    std::vector<RowSpan> handedRows_;
    bool betweenAsks_ = false;  // set before the loop watches
};

}  // namespace tolvane::platform
