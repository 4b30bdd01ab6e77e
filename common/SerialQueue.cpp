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
    std::atomic<bool> finished{false};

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
            if (tasks.empty()) break;
            auto task = std::move(tasks.front());
            tasks.pop_front();
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
        }
        finished.store(true, std::memory_order_release);
    }
};

namespace {

// The threads of queues destroyed from one of their own tasks. Such a thread
// cannot join itself; it is joined here once it has finished, and at the
// latest when the program exits, so that what it still does (closing a
// display connection, say) never meets the libraries' own teardown.
class Reaper {
public:
    static Reaper& instance() {
        static Reaper* reaper = [] {
            auto* r = new Reaper;  // never destroyed: queues may still go during exit
            std::atexit([] { instance().joinAll(); });
            return r;
        }();
        return *reaper;
    }

    void adopt(std::shared_ptr<SerialQueue::State> state) {
        std::lock_guard lock(mutex_);
        if (exiting_) {
            state->thread.detach();
            return;
        }
        std::erase_if(threads_, [](const std::shared_ptr<SerialQueue::State>& s) {
            if (!s->finished.load(std::memory_order_acquire)) return false;
            s->thread.join();
            return true;
        });
        threads_.push_back(std::move(state));
    }

private:
    void joinAll() {
        std::vector<std::shared_ptr<SerialQueue::State>> threads;
        {
            std::lock_guard lock(mutex_);
            exiting_ = true;
            threads.swap(threads_);
        }
        for (auto& s : threads) {
            if (s->thread.get_id() == std::this_thread::get_id()) {
                s->thread.detach();
            } else {
                s->thread.join();
            }
        }
    }

    std::mutex mutex_;
    bool exiting_ = false;
    std::vector<std::shared_ptr<SerialQueue::State>> threads_;
};

}  // namespace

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
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    if (state_->thread.get_id() == std::this_thread::get_id()) {
        Reaper::instance().adopt(state_);  // destroyed from one of its own tasks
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
