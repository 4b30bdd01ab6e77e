#include "HostCore/System/ScreenLock.h"

#include <vector>

#include "Platform/ScreenLockState.h"
#include "common/Log.h"

namespace tolvane {

namespace {
constexpr const char* kLock = "lock";
}

ScreenLock::~ScreenLock() {
    poll_.cancel();
    self_.reset();
}

void ScreenLock::setSource(std::shared_ptr<platform::ScreenLockState> source) {
    std::lock_guard guard(lock_);
    if (started_) return;
    source_ = std::move(source);
}

bool ScreenLock::readLocked() const {
    if (!source_) return false;
    const auto session = source_->currentSession();
    return session && session->screenIsLocked.value_or(false);
}

void ScreenLock::start(common::Scheduler& scheduler) {
    bool locked;
    std::shared_ptr<platform::ScreenLockState> source;
    {
        std::lock_guard guard(lock_);
        if (started_) return;
        started_ = true;
        locked_ = readLocked();
        lastReading_ = locked_;
        locked = locked_;
        source = source_;
    }
    std::weak_ptr<ScreenLock*> weak = self_;
    if (source) {
        source->setNoticeHandler([weak](bool now) {
            if (auto self = weak.lock()) (*self)->setLocked(now);
        });
        auto timer = common::Timer::every(scheduler, pollInterval, [weak, source] {
            auto self = weak.lock();
            if (!self) return;
            const auto session = source->currentSession();
            const bool reading = session && session->screenIsLocked.value_or(false);
            ScreenLock& lock = **self;
            {
                std::lock_guard guard(lock.lock_);
                if (reading == lock.lastReading_) return;
                lock.lastReading_ = reading;
            }
            lock.setLocked(reading);
        });
        std::lock_guard guard(lock_);
        poll_ = std::move(timer);
    }
    if (locked) Log::info(kLock, "the Mac is locked");
}

bool ScreenLock::isLocked() const {
    std::lock_guard guard(lock_);
    return locked_;
}

std::uint64_t ScreenLock::watch(std::function<void(bool)> watcher) {
    std::lock_guard guard(lock_);
    const auto token = ++next_;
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
    Log::info(kLock, locked ? "the Mac locked" : "the Mac unlocked");
    for (const auto& w : call) w(locked);
}

}  // namespace tolvane
