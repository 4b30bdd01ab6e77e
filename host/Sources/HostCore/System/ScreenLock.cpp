/*
 * Keeps one locked flag that the source's notices, a repeating poll and direct calls change
 * through State::setLocked, which drops an equal value and passes a change to the watchers.
 * start() seeds the flag and the poll's previous reading from one read before it hooks up notices
 * and poll. One mutex guards the state, and watchers are called after it is released.
 */
#include "HostCore/System/ScreenLock.h"

#include <map>
#include <mutex>
#include <vector>

#include "Platform/ScreenLockState.h"
#include "common/Log.h"
#include "common/TaskRunner.h"
#include "common/ThreadPool.h"

namespace tolvane {

namespace {
constexpr const char* kLock = "lock";

// No source, no session and a session without a lock value all read as unlocked.
bool readLocked(const std::shared_ptr<platform::ScreenLockState>& source) {
    if (!source) return false;
    const auto session = source->currentSession();
    return session && session->screenIsLocked.value_or(false);
}
}  // namespace

struct ScreenLock::State {
    std::mutex mutex;
    bool locked = false;
    bool started = false;
    // What the source last answered, kept apart from locked, which notices and direct calls change
    // without touching this.
    bool lastReading = false;
    std::map<std::uint64_t, std::function<void(bool)>> watchers;
    std::uint64_t next = 0;
    std::shared_ptr<platform::ScreenLockState> source;
    // The poll runs on the lock's sequence alone.
    common::SequenceChecker polling{common::SequenceChecker::detached};

    void setLocked(bool now) {
        std::vector<std::function<void(bool)>> call;
        {
            std::lock_guard guard(mutex);
            if (locked == now) return;
            locked = now;
            // Copied here and called after the mutex is released, so a watcher may itself call
            // watch, unwatch or isLocked. One removed between the copy and the call still hears of
            // this change.
            for (const auto& [token, w] : watchers) call.push_back(w);
        }
        Log::info(kLock, now ? "the screen locked" : "the screen unlocked");
        for (const auto& w : call) w(now);
    }

    // A reading that differs from the previous reading sets the state.
    void poll() {
        TOLVANE_CHECK_SEQUENCE(polling);
        const bool reading = readLocked(source);
        {
            std::lock_guard guard(mutex);
            // If start() read false and a direct call then set locked, polls that read false stop
            // here and the flag stays true.
            if (reading == lastReading) return;
            lastReading = reading;
        }
        setLocked(reading);
    }
};

ScreenLock::ScreenLock() : state_(std::make_shared<State>()) {}

ScreenLock::~ScreenLock() {
    poll_.cancel();
    // A poll or notice under way keeps the state until it returns, and tells
    // nobody.
    std::lock_guard guard(state_->mutex);
    state_->watchers.clear();
}

void ScreenLock::setSource(std::shared_ptr<platform::ScreenLockState> source) {
    std::lock_guard guard(state_->mutex);
    // poll() reads source without the mutex, so the pointer must not change once started.
    if (state_->started) return;
    state_->source = std::move(source);
}

void ScreenLock::start(common::Scheduler& scheduler) {
    bool locked;
    std::shared_ptr<platform::ScreenLockState> source;
    {
        std::lock_guard guard(state_->mutex);
        if (state_->started) return;
        state_->started = true;
        source = state_->source;
        locked = readLocked(source);
        state_->locked = locked;
        state_->lastReading = locked;
    }
    if (source) {
        std::weak_ptr<State> weak = state_;
        // The state owns the source, so a handler that owned the state would keep both alive in a
        // ring.
        source->setNoticeHandler(common::bindWeak(weak, &State::setLocked));
        sequence_ = std::make_unique<common::Sequence>("screen-lock", common::globalPool(), scheduler);
        poll_ = sequence_->postRepeating(pollInterval, common::bindWeak(weak, &State::poll));
    }
    if (locked) Log::info(kLock, "the screen is locked");
}

bool ScreenLock::isLocked() const {
    std::lock_guard guard(state_->mutex);
    return state_->locked;
}

std::uint64_t ScreenLock::watch(std::function<void(bool)> watcher) {
    std::lock_guard guard(state_->mutex);
    const auto token = ++state_->next;
    state_->watchers[token] = std::move(watcher);
    return token;
}

void ScreenLock::unwatch(std::uint64_t token) {
    std::lock_guard guard(state_->mutex);
    state_->watchers.erase(token);
}

void ScreenLock::setLocked(bool locked) { state_->setLocked(locked); }

void ScreenLock::drain() {
    // Without a source start() makes no sequence, and there is nothing to wait for.
    if (sequence_) common::waitForPosted(*sequence_);
}

}  // namespace tolvane
