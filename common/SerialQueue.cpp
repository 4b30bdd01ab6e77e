/*
 * Runs posted tasks on one dedicated thread. post() appends to a deque under the mutex and wakes
 * run(), which takes tasks from the front and calls them with the mutex released. Deque, stop flag
 * and thread live in a State shared by the queue and its thread, so the loop can still finish when
 * a task destroys the queue. The destructor sets the flag, after which post() refuses work while
 * run() drains what is left.
 */
#include "common/SerialQueue.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "common/Thread.h"

namespace common {

struct SerialQueue::State {
    std::string label;
    TaskRunner* owner = nullptr;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    std::thread thread;
    std::thread::id threadId;
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);

    bool post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex);
            if (stopping) return false;
            tasks.push_back(std::move(task));
        }
        wake.notify_one();
        return true;
    }

    void run() {
        setCurrentThreadName(label);
        TaskRunner::CurrentScope scope(owner);
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return !tasks.empty() || stopping; });
            // The wait also ends on stopping, so an empty deque here means the queue is stopping
            // and drained.
            if (tasks.empty()) break;
            auto task = std::move(tasks.front());
            tasks.pop_front();
            lock.unlock();
            task();
            // Destroys the captures while the mutex is free; a destructor among them that posts
            // here would otherwise lock a mutex its own thread holds.
            task = nullptr;
            lock.lock();
        }
        finished->store(true, std::memory_order_release);
    }
};

SerialQueue::SerialQueue(std::string label, Scheduler& scheduler)
    : state_(std::make_shared<State>()), scheduler_(scheduler) {
    state_->label = std::move(label);
    state_->owner = this;
    state_->thread = std::thread([s = state_] { s->run(); });
    state_->threadId = state_->thread.get_id();
}

SerialQueue::~SerialQueue() {
    retire();
    {
        // Setting the flag under the mutex keeps it from falling between run()'s check and its
        // sleep, where the wake-up would be lost.
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    if (state_->thread.get_id() == std::this_thread::get_id()) {
        joinWhenFinished(std::move(state_->thread), state_->finished);  // destroyed from one of its own tasks
    } else {
        state_->thread.join();
    }
}

const std::string& SerialQueue::label() const { return state_->label; }

void SerialQueue::post(Task task) { state_->post(std::move(task)); }

void SerialQueue::sync(const std::function<void()>& task) {
    if (runsTasksInCurrentSequence()) {
        task();
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    const bool posted = state_->post([&] {
        task();
        // Notifying under the lock keeps the caller from returning, and destroying m and cv,
        // before notify_one is done.
        std::lock_guard lock(m);
        done = true;
        cv.notify_one();
    });
    if (!posted) {  // the queue is shutting down
        task();
        return;
    }
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
}

bool SerialQueue::runsTasksInCurrentSequence() const { return std::this_thread::get_id() == state_->threadId; }

}  // namespace common
