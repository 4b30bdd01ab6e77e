#pragma once
// A concurrent pool that grows when its threads are all busy (so that tasks
// which wait for each other cannot starve it), and TaskGroup, which tracks a
// set of tasks and waits for them with a timeout.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/Clock.h"

namespace common {

class ThreadPool {
public:
    // `idle` threads are kept; more are started while every thread is busy,
    // up to `maxThreads`, and end after `idleTimeout` without work. Work goes
    // to the thread that became idle last, so that a trickle of small tasks
    // keeps few threads warm and the rest reach their idle time and end.
    explicit ThreadPool(std::string label, std::size_t idle = 4, std::size_t maxThreads = 256,
                        Duration idleTimeout = std::chrono::seconds(10));
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void async(std::function<void()> task);
    std::size_t threadCount() const;

private:
    struct Waiter;
    void worker();

    const std::string label_;
    const std::size_t idle_;
    const std::size_t max_;
    const Duration idleTimeout_;
    mutable std::mutex mutex_;
    std::condition_variable exited_;
    std::deque<std::function<void()>> tasks_;
    // Idle threads, the one that became idle last at the back.
    std::vector<Waiter*> idleThreads_;
    std::size_t threads_ = 0;
    bool stopping_ = false;
};

// The process-wide pool for global work (never destroyed).
ThreadPool& globalPool();

// Counts tasks in flight; wait() returns when the count is zero.
class TaskGroup {
public:
    void enter();
    void leave();
    // Runs `task` on `pool` inside the group.
    void async(ThreadPool& pool, std::function<void()> task);
    void async(std::function<void()> task) { async(globalPool(), std::move(task)); }
    // True when every task finished within `timeout`.
    bool wait(Duration timeout);
    void wait();
    std::size_t inFlight() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable done_;
    std::size_t count_ = 0;
};

}  // namespace common
