#include "Platform/linux/shared/LoopPictureSource.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace tolvane::platform {

LoopPictureSource::LoopPictureSource(std::string label) : loop_(std::make_unique<common::IoLoop>(std::move(label))) {
    deadlineFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (deadlineFd_ < 0) throw std::system_error(errno, std::system_category(), "timerfd_create");
    deadline_ = loop_->watch(deadlineFd_, 0, [this](short) {
        TOLVANE_CHECK_SEQUENCE(sequence_);
        std::uint64_t expired = 0;
        [[maybe_unused]] auto n = ::read(deadlineFd_, &expired, sizeof expired);
        if (!asked_) return;
        const Ask ask = *asked_;
        if (std::chrono::steady_clock::now() < ask.deadline) {
            // The time a change was held until (holdUntil()): the deadline
            // is next, unless the source holds it again.
            setTimer(ask.deadline);
            proceed(ask);
            settle();
            return newsChanged();
        }
        proceed(ask);
        // Past its deadline an ask is over, whatever the source made of it.
        nothingNew();
        newsChanged();
    });
}

LoopPictureSource::~LoopPictureSource() {
    endLoop();
    if (deadlineFd_ >= 0) ::close(deadlineFd_);
}

void LoopPictureSource::endLoop() {
    // The loop's tasks read the members below until its thread has ended.
    common::endLoop(loop_);
    watch_.reset();
    deadline_.reset();
}

void LoopPictureSource::watchConnection(int fd) {
    watch_ = loop_->watch(fd, 0, [this](short revents) {
        TOLVANE_CHECK_SEQUENCE(sequence_);
        if (!asked_) {
            // Between asks only where the subclass reads then; otherwise a
            // round may find the descriptor ready after its ask was answered.
            if (!betweenAsks_) return;
            if (!readableBetweenAsks(revents)) watch_.setEvents(0);
            return newsChanged();
        }
        const Ask ask = *asked_;
        readable(ask, revents);
        settle();
        newsChanged();
    });
}

common::StatusOr<CompositorPictureSource::Next> LoopPictureSource::next(std::chrono::steady_clock::time_point deadline,
                                                                        bool again, const Use& use) {
    return ask(Ask{deadline, again}, use);
}

common::StatusOr<CompositorPictureSource::Next> LoopPictureSource::nextHeld(
    std::chrono::steady_clock::time_point freshFrom, std::chrono::steady_clock::time_point from,
    std::chrono::steady_clock::time_point deadline, const Use& use) {
    if (!holdsChanges()) return CompositorPictureSource::nextHeld(freshFrom, from, deadline, use);
    return ask(Ask{deadline, false, freshFrom, from}, use);
}

void LoopPictureSource::wake() {
    {
        std::lock_guard guard(mutex_);
        if (waiting_ == Waiting::waiting) {
            // A short ask waiting without the loop ends on its own thread
            // (the wake is taken by it: none is left for the next ask).
            waiting_ = Waiting::none;
            answered_.notify_all();
            return;
        }
        woken_ = true;
    }
    loop_->post([this] {
        TOLVANE_CHECK_SEQUENCE(sequence_);
        if (!asked_) return;
        const Ask ask = *asked_;
        proceed(ask);
        settle();
        newsChanged();
    });
}

common::StatusOr<CompositorPictureSource::Next> LoopPictureSource::ask(Ask ask, const Use& use) {
    Answer got;
    {
        std::unique_lock guard(mutex_);
        bool posted = false;
        if (betweenAsks_ && !ask.again && ask.from == std::chrono::steady_clock::time_point::min() && !news_ &&
            ask.deadline - std::chrono::steady_clock::now() < kShortAsk) {
            // Nothing for it on the loop yet: it waits here, and the loop
            // takes it over once it has something (newsChanged()).
            if (std::exchange(woken_, false)) return Next::unchanged;
            waiting_ = Waiting::waiting;
            waitingAsk_ = ask;
            answered_.wait_until(guard, ask.deadline, [&] { return waiting_ != Waiting::waiting; });
            if (std::exchange(waiting_, Waiting::none) != Waiting::taken) return Next::unchanged;
            posted = true;
        }
        if (!posted) {
            guard.unlock();
            loop_->post([this, ask] {
                begin(ask);
                newsChanged();
            });
            guard.lock();
        }
        answered_.wait(guard, [&] { return answer_.has_value(); });
        got = std::move(*answer_);
        answer_.reset();
    }
    // The picture stays as it is until the next ask.
    if (!got.why.ok()) return std::move(got.why);
    if (got.next == Next::picture) {
        use(got.picture);
        used_.fetch_add(1);
        // Posted only where the loop waits for it: a wake of the loop less
        // for each picture (the loop looks again after it says it waits, so
        // a picture used just then is not missed).
        if (betweenAsks_ && wantsUsed_.exchange(false)) {
            loop_->post([this] {
                TOLVANE_CHECK_SEQUENCE(sequence_);
                pictureUsed();
                newsChanged();
            });
        }
    }
    return got.next;
}

void LoopPictureSource::begin(const Ask& ask) {
    TOLVANE_CHECK_SEQUENCE(sequence_);
    asked_ = ask;
    watch_.setEvents(POLLIN);
    // The deadline is a timer descriptor the loop polls beside the
    // connection: setting it again forgets an earlier ask's expiry, and
    // between asks it is not polled, so an ask answered early needs no call
    // to stop it.
    setTimer(ask.deadline);
    deadline_.setEvents(POLLIN);
    proceed(ask);
    settle();
}

void LoopPictureSource::setTimer(std::chrono::steady_clock::time_point when) {
    // The steady clock is CLOCK_MONOTONIC.
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    itimerspec at{};
    at.it_value.tv_sec = since > 0 ? since / 1'000'000'000 : 0;
    at.it_value.tv_nsec = since > 0 ? since % 1'000'000'000 : 1;  // zero would stop it
    ::timerfd_settime(deadlineFd_, TFD_TIMER_ABSTIME, &at, nullptr);
}

void LoopPictureSource::holdUntil(std::chrono::steady_clock::time_point at) {
    TOLVANE_CHECK_SEQUENCE(sequence_);
    if (!asked_ || at >= asked_->deadline) return;
    setTimer(at);
}

// Called at the end of each of the loop's turns for the source, once the
// subclass is done with it: an answer may have been given before the
// subclass moved on and found more.
void LoopPictureSource::newsChanged() {
    TOLVANE_CHECK_SEQUENCE(sequence_);
    if (asked_ || !betweenAsks_) return;
    const bool news = hasNews();
    std::optional<Ask> taken;
    {
        std::lock_guard guard(mutex_);
        news_ = news;
        if (news && waiting_ == Waiting::waiting) {
            waiting_ = Waiting::taken;
            taken = waitingAsk_;
        }
    }
    if (taken) begin(*taken);
}

void LoopPictureSource::settle() {
    if (asked_) asked_->again = false;
}

void LoopPictureSource::readable(const Ask& ask, short) { proceed(ask); }

void LoopPictureSource::hand(Picture picture, std::optional<std::vector<RowSpan>> changed) {
    TOLVANE_CHECK_SEQUENCE(sequence_);
    if (!asked_) return;
    // The asking thread reads the rows until it asks again.
    picture.changed.reset();
    if (changed) {
        handedRows_ = std::move(*changed);
        picture.changed = handedRows_;
    }
    ++handed_;
    finish(Answer{Next::picture, picture, {}});
}

void LoopPictureSource::nothingNew() {
    finish(Answer{Next::unchanged, {}, {}});
}

void LoopPictureSource::end(common::Status why) {
    finish(Answer{Next::unchanged, {}, std::move(why)});
}

void LoopPictureSource::finish(Answer answer) {
    TOLVANE_CHECK_SEQUENCE(sequence_);
    if (!asked_) return;
    asked_.reset();
    deadline_.setEvents(0);
    watch_.setEvents(betweenAsks_ ? POLLIN : 0);
    const bool news = !betweenAsks_ || hasNews();
    {
        std::lock_guard guard(mutex_);
        answer_ = std::move(answer);
        news_ = news;
    }
    // Told after the lock is let go: the asking thread, woken, does not
    // wait for it again. (The source outlives this call: its destruction
    // ends the loop first.)
    answered_.notify_one();
}

bool LoopPictureSource::takeWake() {
    TOLVANE_CHECK_SEQUENCE(sequence_);
    std::lock_guard guard(mutex_);
    return std::exchange(woken_, false);
}

}  // namespace tolvane::platform
