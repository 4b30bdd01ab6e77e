#include "common/ThreadPool.h"

#include <thread>

#include "common/Thread.h"

namespace common {

ThreadPool::ThreadPool(std::string label, std::size_t idle, std::size_t maxThreads, Duration idleTimeout)
    : label_(std::move(label)), idle_(idle), max_(maxThreads < 1 ? 1 : maxThreads), idleTimeout_(idleTimeout) {}

// One idle thread: its own wake-up, so that the pool picks which thread runs
// the next task.
struct ThreadPool::Waiter {
    std::condition_variable wake;
    bool woken = false;
};

ThreadPool::~ThreadPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    for (Waiter* w : idleThreads_) w->wake.notify_one();
    exited_.wait(lock, [this] { return threads_ == 0; });
}

void ThreadPool::async(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (!idleThreads_.empty()) {
        // The most recently idle thread: the others stay asleep and retire.
        Waiter* w = idleThreads_.back();
        idleThreads_.pop_back();
        w->woken = true;
        w->wake.notify_one();
        return;
    }
    if (threads_ >= max_) return;  // a busy thread takes it when it is done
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
        Waiter me;
        idleThreads_.push_back(&me);
        me.wake.wait_for(lock, idleTimeout_, [&] { return me.woken || stopping_; });
        if (!me.woken) {
            // Nobody handed this thread work for a whole idle time.
            std::erase(idleThreads_, &me);
            if (!stopping_ && threads_ > idle_) break;
        }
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
