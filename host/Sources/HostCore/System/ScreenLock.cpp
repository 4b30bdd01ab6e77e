#include "HostCore/System/ScreenLock.h"

#include <vector>

namespace tolvane {

ScreenLock& ScreenLock::shared() {
    static ScreenLock* lock = new ScreenLock();
    return *lock;
}

void ScreenLock::start() {}

bool ScreenLock::isLocked() const {
    std::lock_guard guard(lock_);
    return locked_;
}

std::uint64_t ScreenLock::watch(std::function<void(bool)> watcher) {
    std::lock_guard guard(lock_);
    const auto token = next_++;
    watchers_[token] = std::move(watcher);
    return token;
}

void ScreenLock::unwatch(std::uint64_t token) {
    std::lock_guard guard(lock_);
    watchers_.erase(token);
}

void ScreenLock::setLocked(bool locked) {
    std::vector<std::function<void(bool)>> call;
    {
        std::lock_guard guard(lock_);
        if (locked_ == locked) return;
        locked_ = locked;
        for (const auto& [token, w] : watchers_) call.push_back(w);
    }
    for (const auto& w : call) w(locked);
}

}  // namespace tolvane
