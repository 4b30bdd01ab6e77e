/*
 * Keeps the simulated session, the notice handler and the posted notifications behind mutexes, so
 * tests and the code under test may use them from different threads. A lock request reaches the
 * session only through the weak pointer given to setLocks(). Changing the session sends no notice;
 * a test calls notice() for that.
 */
#include "Platform/sim/SimScreenLock.h"

namespace tolvane::platform {

std::optional<ScreenLockState::Session> SimScreenLockState::currentSession() const {
    std::lock_guard guard(mutex_);
    ++reads_;
    return session_;
}

void SimScreenLockState::setNoticeHandler(std::function<void(bool)> handler) {
    std::lock_guard guard(mutex_);
    handler_ = std::move(handler);
}

void SimScreenLockState::setSession(std::optional<Session> session) {
    std::lock_guard guard(mutex_);
    session_ = std::move(session);
}

void SimScreenLockState::setLocked(bool locked) {
    std::lock_guard guard(mutex_);
    // With no readable session, a default one is made first so that there is something to lock.
    if (!session_) session_ = Session{};
    session_->screenIsLocked = locked;
}

void SimScreenLockState::notice(bool locked) {
    std::function<void(bool)> handler;
    {
        std::lock_guard guard(mutex_);
        handler = handler_;
    }
    // Called on a copy with the mutex released, so the handler may read the session or replace
    // itself without deadlock.
    if (handler) handler(locked);
}

int SimScreenLockState::reads() const {
    std::lock_guard guard(mutex_);
    return reads_;
}

bool SimScreenLockState::hasNoticeHandler() const {
    std::lock_guard guard(mutex_);
    return static_cast<bool>(handler_);
}

void SimScreenLocker::lockScreen() {
    ++requests_;
    std::shared_ptr<SimScreenLockState> state;
    {
        std::lock_guard guard(mutex_);
        state = state_.lock();
    }
    if (state) state->setLocked(true);
}

void SimScreenLocker::setLocks(std::shared_ptr<SimScreenLockState> state) {
    std::lock_guard guard(mutex_);
    state_ = state;
}

void SimNotifications::post(const Notice& notice) {
    std::lock_guard guard(mutex_);
    posted_.push_back(notice);
}

std::vector<Notifications::Notice> SimNotifications::posted() const {
    std::lock_guard guard(mutex_);
    return posted_;
}

}  // namespace tolvane::platform
