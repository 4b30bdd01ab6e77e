#include "common/ThreadPool.h"

#include <thread>

#include "common/Thread.h"

namespace common {

ThreadPool::ThreadPool(std::string label, std::size_t idle, std::size_t maxThreads, Duration idleTimeout)
    : label_(std::move(label)), idle_(idle), max_(maxThreads < 1 ? 1 : maxThreads), idleTimeout_(idleTimeout) {}

ThreadPool::~ThreadPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    exited_.wait(lock, [this] { return threads_ == 0; });
}

void ThreadPool::async(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (waiting_ >= tasks_.size() || threads_ >= max_) {
        wake_.notify_one();
        return;
    }
    ++threads_;
    std::thread([this] { worker(); }).detach();
}

std::size_t ThreadPool::threadCount() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

void ThreadPool::worker() {
    setCurrentThreadName(label_);
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!tasks_.empty()) {
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            task = nullptr;  // destroy captures outside the lock
            lock.lock();
            continue;
        }
        if (stopping_) break;
        ++waiting_;
        const bool woke = wake_.wait_for(lock, idleTimeout_, [this] { return !tasks_.empty() || stopping_; });
        --waiting_;
        if (!woke && threads_ > idle_) break;
    }
    --threads_;
    exited_.notify_all();
}

ThreadPool& globalPool() {
    static ThreadPool* pool = new ThreadPool("global");
    return *pool;
}

void TaskGroup::enter() {
    std::lock_guard lock(mutex_);
    ++count_;
}

void TaskGroup::leave() {
    std::lock_guard lock(mutex_);
    if (count_ > 0 && --count_ == 0) done_.notify_all();
}

void TaskGroup::async(ThreadPool& pool, std::function<void()> task) {
    enter();
    pool.async([this, task = std::move(task)] {
        task();
        leave();
    });
}

bool TaskGroup::wait(Duration timeout) {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, timeout, [this] { return count_ == 0; });
}

void TaskGroup::wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return count_ == 0; });
}

std::size_t TaskGroup::inFlight() const {
    std::lock_guard lock(mutex_);
    return count_;
}

}  // namespace common
