#pragma once
// A picture source whose compositor connection lives on an I/O loop of its
// own (the X11 source on "x11.capture", wlroots' screen-copy on
// "wayland.capture"). The capture stream pulls pictures with a blocking
// call on its own thread; here that call is a thin edge: next() and
// nextHeld() post the stream's ask to the loop and wait for the loop's
// answer, then hand the picture over on the caller's thread. On the loop,
// the source reads its connection while an ask is under way (a watch of
// the connection's descriptor, paused between asks, so that events wait in
// the socket until the stream asks again, as they would beside a blocking
// read), its deadline is a timer descriptor the loop polls beside it (no
// other thread wakes for it; before the deadline, the same descriptor brings
// the time a change held for the ask may go: nextHeld(), holdUntil()), and
// wake() is a task posted to it (or, for a
// short ask waiting without the loop, ends it on the asking thread). A picture
// handed over stays valid until the next ask: between asks the loop does not
// touch it.
//
// A subclass connects on the thread that opens it, then calls
// watchConnection(); from then on its connection is used on the loop alone,
// until its destructor, which calls endLoop() before it lets the connection
// go. A subclass that keeps work going between asks (a copy the compositor
// makes meanwhile) watches its connection between asks too (readBetweenAsks);
// while it has nothing for an ask (hasNews()), a short ask (the stream's look
// an interval after a picture) waits on the asking thread alone, and the loop
// takes it over only once it has something: a look that finds nothing new
// then wakes the loop neither to begin it nor at its deadline.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/linux/shared/CaptureStream.h"
#include "common/IoLoop.h"
#include "common/SequenceChecker.h"

namespace tolvane::platform {

class LoopPictureSource : public CompositorPictureSource {
public:
    ~LoopPictureSource() override;

    // The blocking edge (one caller at a time: the capture stream's thread).
    common::StatusOr<Next> next(std::chrono::steady_clock::time_point deadline, bool again, const Use& use) final;
    // For a subclass that holds changes (it overrides holdsChanges(); the
    // ask's freshFrom and from, below); without that, answers a failure
    // without asking the loop.
    common::StatusOr<Next> nextHeld(std::chrono::steady_clock::time_point freshFrom,
                                    std::chrono::steady_clock::time_point from,
                                    std::chrono::steady_clock::time_point deadline, const Use& use) final;
    // Any thread: the ask under way ends soon (the source's proceed() takes
    // the wake where it would wait); with none under way, the next ask's
    // wait ends at once.
    void wake() final;

protected:
    // What the stream asked for.
    struct Ask {
        std::chrono::steady_clock::time_point deadline;
        // next(): the first picture, or the first after new settings (true
        // only for the ask's first proceed()).
        bool again = false;
        // From when a fresh change, and any change, is taken (nextHeld(): a
        // change that comes earlier waits, see holdUntil()).
        std::chrono::steady_clock::time_point freshFrom = std::chrono::steady_clock::time_point::min();
        std::chrono::steady_clock::time_point from = std::chrono::steady_clock::time_point::min();
    };

    // Starts the loop (idle until watchConnection() and the first ask).
    explicit LoopPictureSource(std::string label);

    // On the opening thread, once connected: `fd` is watched on the loop
    // while an ask is under way.
    void watchConnection(int fd);
    // Ends the loop: first thing in a subclass's destructor.
    void endLoop();

    // On the loop, while an ask is under way, whenever it may be answered:
    // when it comes, after readable(), at its deadline and on wake(). Ends
    // it with hand(), nothingNew() or end(), or returns to wait for the next
    // of these.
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
    // On the loop, once the asking thread is done with the picture handed
    // over last, where the subclass asked to hear it (wantPictureUsed()).
    virtual void pictureUsed() {}
    // On the loop, for a source that reads between asks: whether an ask has
    // something to take from the loop (a new picture, or the source ended).
    // Asked again after each answer and each readableBetweenAsks() and
    // pictureUsed(); while false, short asks wait without the loop.
    virtual bool hasNews() const { return true; }
    // On the loop: pictureUsed() is called once the asking thread is done
    // with the picture handed over last (only after readBetweenAsks()).
    // (Sequentially consistent with the asking thread's count and check: the
    // loop that asks and then looks, and the thread that counts and then
    // checks, cannot both miss the other.)
    void wantPictureUsed() { wantsUsed_.store(true); }
    // On the opening thread, before watchConnection(): the connection is
    // watched between asks too (readableBetweenAsks()).
    void readBetweenAsks() { betweenAsks_ = true; }
    // On the loop: whether the asking thread is done with the last picture
    // handed over (its use returned), so that the memory it lent (the picture
    // before, `previous`) may be written again before the next ask.
    bool lastPictureUsed() const { return used_.load() == handed_; }

    // On the loop: ends the ask under way with `picture`, and with
    // `changed`, the rows that may have changed in it since the picture
    // handed over before (none: any of them may have). Both are kept as
    // they are until the next ask. No-op with none under way.
    void hand(Picture picture, std::optional<std::vector<RowSpan>> changed = std::nullopt);
    // On the loop: ends the ask under way with nothing new; no-op with
    // none under way.
    void nothingNew();
    // On the loop: ends the ask under way with the failure `why`: the
    // source has ended.
    void end(common::Status why);
    // On the loop: whether wake() came since it was last taken.
    bool takeWake();
    // On the loop, during an ask: proceed() is called again at `at` (a
    // change held until then), if that comes before the ask's deadline. The
    // ask's timer descriptor is set to it: no other thread wakes for it.
    void holdUntil(std::chrono::steady_clock::time_point at);
    // Asks shorter than this may wait without the loop (see hasNews()); a
    // longer one, the stream's wait on a still screen, goes to the loop,
    // which then looks whether the output is still there.
    static constexpr std::chrono::milliseconds kShortAsk{500};

    // The loop's: what runs there, the subclass's protocol work too, checks it.
    common::SequenceChecker sequence_{common::SequenceChecker::detached};

private:
    common::StatusOr<Next> ask(Ask ask, const Use& use);
    struct Answer {
        Next next = Next::unchanged;
        Picture picture;
        common::Status why;  // a failure: the source ended
    };
    // On the loop.
    void begin(const Ask& ask);
    // Notes hasNews(), and takes over a short ask waiting for it.
    void newsChanged();
    void settle();
    void finish(Answer answer);

    std::unique_ptr<common::IoLoop> loop_;

    // The loop's state.
    common::IoLoop::Watch watch_;
    std::optional<Ask> asked_;
    // Sets the timer descriptor to `at`.
    void setTimer(std::chrono::steady_clock::time_point at);
    // The ask's deadline (or the time a change is held until, before it): a
    // timer descriptor watched during an ask.
    int deadlineFd_ = -1;
    common::IoLoop::Watch deadline_;
    // The rows that changed in the picture handed over last.
    std::vector<RowSpan> handedRows_;
    bool betweenAsks_ = false;  // set before the loop watches
    // Pictures handed over (the loop's) and used by the asking thread.
    std::uint64_t handed_ = 0;
    std::atomic<std::uint64_t> used_{0};
    std::atomic<bool> wantsUsed_{false};

    // The answer, handed from the loop to the asking thread.
    std::mutex mutex_;
    std::condition_variable answered_;
    std::optional<Answer> answer_;  // under mutex_
    // Under mutex_: wake() came since it was last taken; the loop's
    // hasNews() as last noted; a short ask waiting without the loop, and
    // whether the loop took it over (a wake ends it: back to none).
    bool woken_ = false;
    bool news_ = true;
    enum class Waiting { none, waiting, taken };
    Waiting waiting_ = Waiting::none;
    Ask waitingAsk_;
};

}  // namespace tolvane::platform
