#include "Platform/linux/shared/LoopPictureSource.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace tolvane::platform {

LoopPictureSource::LoopPictureSource(common::IoLoop& loop) : loop_(loop) {
    deadlineFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (deadlineFd_ < 0) throw std::system_error(errno, std::system_category(), "timerfd_create");
    deadline_ = loop_.watch(deadlineFd_, 0, [this](short) {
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
            if (asked_) asked_->again = false;
            return;
        }
        proceed(ask);
        // Past its deadline an ask is over, whatever the source made of it.
        nothingNew();
    });
}

LoopPictureSource::~LoopPictureSource() {
    stopWatching();
    if (deadlineFd_ >= 0) ::close(deadlineFd_);
}

void LoopPictureSource::stopWatching() {
    watch_.reset();
    deadline_.reset();
}

void LoopPictureSource::watchConnection(int fd) {
    watch_ = loop_.watch(fd, betweenAsks_ ? 0 : POLLRDHUP, [this](short revents) {
        TOLVANE_CHECK_SEQUENCE(sequence_);
        if (!asked_) {
            // Between asks only where the subclass reads then, or when the
            // connection hung up; otherwise a round may find the descriptor
            // ready after its ask was answered.
            if (over_) return watch_.setEvents(0);
            if (betweenAsks_) {
                if (!readableBetweenAsks(revents)) watch_.setEvents(0);
                return;
            }
            if (revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
                watch_.setEvents(0);
                end(connectionLost());
            }
            return;
        }
        const Ask ask = *asked_;
        readable(ask, revents);
        if (asked_) asked_->again = false;
    });
}

void LoopPictureSource::ask(const Ask& ask, Answer answer) {
    TOLVANE_CHECK_SEQUENCE(sequence_);
    if (over_) return answer(*over_, {});
    asked_ = ask;
    answer_ = std::move(answer);
    watch_.setEvents(POLLIN);
    // The deadline is a timer descriptor the loop polls beside the
    // connection: setting it again forgets an earlier ask's expiry, and
    // between asks it is not polled, so an ask answered early needs no call
    // to stop it.
    setTimer(ask.deadline);
    deadline_.setEvents(POLLIN);
    proceed(ask);
    if (asked_) asked_->again = false;
}

void LoopPictureSource::cancel() {
    TOLVANE_CHECK_SEQUENCE(sequence_);
    if (!asked_) return;
    asked_.reset();
    answer_ = nullptr;
    deadline_.setEvents(0);
    watch_.setEvents(idleEvents());
}

void LoopPictureSource::whenEnded(Ended ended) {
    TOLVANE_CHECK_SEQUENCE(sequence_);
    ended_ = std::move(ended);
}

short LoopPictureSource::idleEvents() const {
    if (over_) return 0;
    return betweenAsks_ ? POLLIN : POLLRDHUP;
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

void LoopPictureSource::readable(const Ask& ask, short) { proceed(ask); }

void LoopPictureSource::hand(Picture picture, std::optional<std::vector<RowSpan>> changed) {
    TOLVANE_CHECK_SEQUENCE(sequence_);
    if (!asked_) return;
    picture.changed.reset();
    if (changed) {
        handedRows_ = std::move(*changed);
        picture.changed = handedRows_;
    }
    finish(Next::picture, picture);
}

void LoopPictureSource::nothingNew() {
    finish(Next::unchanged, {});
}

void LoopPictureSource::end(common::Status why) {
    TOLVANE_CHECK_SEQUENCE(sequence_);
    if (over_) return;
    over_ = why;
    if (asked_) return finish(std::move(why), {});
    watch_.setEvents(0);
    deadline_.setEvents(0);
    // Taken out first: hearing it may let the source go.
    if (Ended ended = std::exchange(ended_, nullptr)) ended(why);
}

void LoopPictureSource::finish(const common::StatusOr<Next>& next, const Picture& picture) {
    TOLVANE_CHECK_SEQUENCE(sequence_);
    if (!asked_) return;
    asked_.reset();
    deadline_.setEvents(0);
    watch_.setEvents(idleEvents());
    // The answer may ask again or cancel: it is taken out first.
    Answer answer = std::exchange(answer_, nullptr);
    if (answer) answer(next, picture);
}

}  // namespace tolvane::platform
