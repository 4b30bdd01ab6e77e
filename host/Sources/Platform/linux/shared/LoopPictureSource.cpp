#include "Platform/linux/shared/LoopPictureSource.h"

#include <poll.h>

#include <algorithm>
#include <utility>

namespace tolvane::platform {

LoopPictureSource::LoopPictureSource(std::string label) : loop_(std::make_unique<common::IoLoop>(std::move(label))) {}

LoopPictureSource::~LoopPictureSource() { endLoop(); }

void LoopPictureSource::endLoop() {
    // The loop's tasks read the members below until its thread has ended.
    common::endLoop(loop_);
    watch_.reset();
    deadline_.cancel();
}

void LoopPictureSource::watchConnection(int fd) {
    watch_ = loop_->watch(fd, 0, [this](short revents) {
        TOLVANE_CHECK_SEQUENCE(sequence_);
        if (!asked_) {
            // Between asks only where the subclass reads then; otherwise a
            // round may find the descriptor ready after its ask was answered.
            if (betweenAsks_ && !readableBetweenAsks(revents)) watch_.setEvents(0);
            return;
        }
        const Ask ask = *asked_;
        readable(ask, revents);
        settle();
    });
}

common::StatusOr<CompositorPictureSource::Next> LoopPictureSource::next(std::chrono::steady_clock::time_point deadline,
                                                                        bool again, const Use& use) {
    return ask(Ask{deadline, again, false}, use);
}

common::StatusOr<CompositorPictureSource::Next> LoopPictureSource::nextFresh(
    std::chrono::steady_clock::time_point deadline, const Use& use) {
    if (!tellsFresh()) return CompositorPictureSource::nextFresh(deadline, use);
    return ask(Ask{deadline, false, true}, use);
}

void LoopPictureSource::wake() {
    loop_->post([this] {
        TOLVANE_CHECK_SEQUENCE(sequence_);
        woken_ = true;
        if (!asked_) return;
        const Ask ask = *asked_;
        proceed(ask);
        settle();
    });
}

common::StatusOr<CompositorPictureSource::Next> LoopPictureSource::ask(Ask ask, const Use& use) {
    loop_->post([this, ask] { begin(ask); });
    Answer got;
    {
        std::unique_lock guard(mutex_);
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
            });
        }
    }
    return got.next;
}

void LoopPictureSource::begin(const Ask& ask) {
    TOLVANE_CHECK_SEQUENCE(sequence_);
    asked_ = ask;
    watch_.setEvents(POLLIN);
    const auto left = std::max(ask.deadline - std::chrono::steady_clock::now(), common::Duration::zero());
    deadline_ = loop_->postDelayed(left, [this] {
        TOLVANE_CHECK_SEQUENCE(sequence_);
        if (!asked_) return;
        const Ask ask = *asked_;
        proceed(ask);
        // Past its deadline an ask is over, whatever the source made of it.
        nothingNew();
    });
    proceed(ask);
    settle();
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
    deadline_.cancel();
    watch_.setEvents(betweenAsks_ ? POLLIN : 0);
    std::lock_guard guard(mutex_);
    answer_ = std::move(answer);
    answered_.notify_one();
}

bool LoopPictureSource::takeWake() {
    TOLVANE_CHECK_SEQUENCE(sequence_);
    return std::exchange(woken_, false);
}

}  // namespace tolvane::platform
