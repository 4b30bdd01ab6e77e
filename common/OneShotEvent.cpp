#include "common/OneShotEvent.h"

namespace common {

void OneShotEvent::signal() {
    std::vector<std::function<void()>> continuations;
    {
        std::lock_guard lock(mutex_);
        if (signalled_) return;
        signalled_ = true;
        continuations.swap(continuations_);
        // Under the lock: a waiter that sees the event may destroy it as
        // soon as the lock is free, so nothing of it is touched afterwards.
        cv_.notify_all();
    }
    for (auto& fn : continuations) fn();
}

bool OneShotEvent::isSignalled() const {
    std::lock_guard lock(mutex_);
    return signalled_;
}

bool OneShotEvent::wait(Duration timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return signalled_; });
}

void OneShotEvent::whenSignalled(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        if (!signalled_) {
            continuations_.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

}  // namespace common
