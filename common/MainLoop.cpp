#include "common/MainLoop.h"

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace common {

struct MainLoop::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> work;
    bool stopping = false;
    // Counts wake() and stop() calls: a waiting loop returns to its condition
    // when it changed, so a wake that came between the look at the condition
    // and the wait is not lost.
    std::uint64_t wakes = 0;
    // An outside pump's request, and whether it was asked since it last ran.
    std::function<void()> pumpRequest;
    bool pumpAsked = false;
    std::atomic<std::thread::id> owner{};
};

MainLoop::MainLoop(Scheduler& scheduler) : state_(new State), scheduler_(scheduler) {}
MainLoop::~MainLoop() {
    retire();
    delete state_;
}

void MainLoop::post(std::function<void()> work) {
    {
        std::lock_guard lock(state_->mutex);
        state_->work.push_back(std::move(work));
        askPump();
    }
    state_->wake.notify_all();
}

void MainLoop::askPump() {
    if (!state_->pumpRequest || state_->pumpAsked) return;
    state_->pumpAsked = true;
    state_->pumpRequest();
}

void MainLoop::setPumpRequest(std::function<void()> request) {
    std::lock_guard lock(state_->mutex);
    state_->pumpRequest = std::move(request);
    state_->pumpAsked = false;
    if (!state_->work.empty()) askPump();
}

void MainLoop::wake() {
    {
        std::lock_guard lock(state_->mutex);
        ++state_->wakes;
    }
    state_->wake.notify_all();
}

void MainLoop::run() {
    state_->owner = std::this_thread::get_id();
    // A stop() that came before run() ends this run at once; each stop ends
    // one run.
    runUntil([this] {
        std::lock_guard lock(state_->mutex);
        return state_->stopping;
    });
    std::lock_guard lock(state_->mutex);
    state_->stopping = false;
}

void MainLoop::stop() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        ++state_->wakes;
    }
    state_->wake.notify_all();
}

std::size_t MainLoop::runPending() {
    state_->owner = std::this_thread::get_id();
    CurrentScope scope(this);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(state_->mutex);
        state_->pumpAsked = false;
        batch.swap(state_->work);
    }
    std::size_t n = 0;
    while (!batch.empty()) {
        auto w = std::move(batch.front());
        batch.pop_front();
        w();
        ++n;
    }
    return n;
}

std::size_t MainLoop::runFor(Duration slice) {
    std::size_t n = 0;
    loop([] { return false; }, slice, n);
    return n;
}

bool MainLoop::runUntil(const std::function<bool()>& done, std::optional<Duration> timeout) {
    std::size_t n = 0;
    return loop(done, timeout, n);
}

bool MainLoop::loop(const std::function<bool()>& done, std::optional<Duration> timeout, std::size_t& ran) {
    state_->owner = std::this_thread::get_id();
    CurrentScope scope(this);
    const auto deadline = timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;
    // The condition is looked at once at the start, after each task and after
    // each wake(): whatever makes it true on another thread posts or wakes.
    for (;;) {
        std::uint64_t seen;
        {
            std::lock_guard lock(state_->mutex);
            seen = state_->wakes;
        }
        if (done()) return true;
        std::function<void()> next;
        {
            std::unique_lock lock(state_->mutex);
            while (state_->work.empty() && state_->wakes == seen) {
                if (!deadline) {
                    state_->wake.wait(lock);
                } else if (state_->wake.wait_until(lock, *deadline) == std::cv_status::timeout &&
                           state_->work.empty() && state_->wakes == seen) {
                    return false;
                }
            }
            if (state_->work.empty()) continue;
            next = std::move(state_->work.front());
            state_->work.pop_front();
        }
        next();
        next = nullptr;
        ++ran;
    }
}

bool MainLoop::runsTasksInCurrentSequence() const { return state_->owner.load() == std::this_thread::get_id(); }

}  // namespace common
