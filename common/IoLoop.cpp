#include "common/IoLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/Thread.h"

namespace common {

// One watched descriptor. `onReady` is called and destroyed on the loop only
// (or, once the loop has ended, where the last holder lets it go).
struct IoLoop::Entry {
    int fd = -1;
    std::atomic<short> events{0};
    std::atomic<bool> active{true};
    std::function<void(short)> onReady;
    std::weak_ptr<IoLoop::State> loop;
};

struct IoLoop::State {
    std::string label;
    TaskRunner* owner = nullptr;
    int wakeFd = -1;

    std::mutex mutex;
    std::vector<Task> tasks;  // under mutex
    bool stopping = false;    // under mutex

    std::thread thread;
    std::atomic<std::thread::id> threadId{};
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);

    // The loop's thread only.
    std::vector<std::shared_ptr<Entry>> watches;

    ~State() {
        if (wakeFd >= 0) ::close(wakeFd);
    }

    bool onLoop() const { return threadId.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
    }

    void post(Task task) {
        {
            std::lock_guard lock(mutex);
            if (stopping) return;  // dropped here, outside the lock
            tasks.push_back(std::move(task));
        }
        wake();
    }

    // The tasks posted so far, or false once the loop stops. The wake
    // descriptor is emptied only where the last poll found it set
    // (`woken`): a round woken by a watched descriptor alone costs no read
    // of it (a post made meanwhile sets it again, and the next poll
    // returns at once).
    bool takeTasks(std::vector<Task>& ready, bool woken) {
        if (woken) {
            std::uint64_t count;
            [[maybe_unused]] auto n = ::read(wakeFd, &count, sizeof count);
        }
        std::lock_guard lock(mutex);
        if (stopping) return false;
        ready.swap(tasks);
        return true;
    }

    bool stopped() {
        std::lock_guard lock(mutex);
        return stopping;
    }

    void run() {
        threadId.store(std::this_thread::get_id(), std::memory_order_relaxed);
        CurrentScope scope(owner);
        std::vector<Task> ready;
        std::vector<pollfd> fds;
        std::vector<std::shared_ptr<Entry>> polled;
        bool woken = true;
        for (;;) {
            if (!takeTasks(ready, woken)) break;
            for (auto& task : ready) {
                task();
                task = nullptr;
                if (stopped()) break;
            }
            ready.clear();

            std::erase_if(watches, [](const std::shared_ptr<Entry>& e) { return !e->active.load(std::memory_order_acquire); });
            fds.clear();
            polled.clear();
            fds.push_back({wakeFd, POLLIN, 0});
            for (const auto& entry : watches) {
                const short events = entry->events.load(std::memory_order_relaxed);
                if (events == 0) continue;
                fds.push_back({entry->fd, events, 0});
                polled.push_back(entry);
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                woken = true;
                continue;
            }
            woken = fds[0].revents != 0;
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                if (stopped()) break;
                const auto& entry = polled[i - 1];
                // Checked just before the call: a watch stopped by an earlier
                // callback of this round, or by another thread, is not called.
                if (entry->active.load(std::memory_order_acquire)) entry->onReady(fds[i].revents);
            }
            polled.clear();
        }
        // What the loop still holds goes on its own thread.
        {
            std::lock_guard lock(mutex);
            ready.swap(tasks);
        }
        ready.clear();
        polled.clear();
        for (auto& entry : watches) entry->onReady = nullptr;
        watches.clear();
        finished->store(true, std::memory_order_release);
    }
};

IoLoop::IoLoop(std::string label, Scheduler& scheduler) : scheduler_(scheduler), state_(std::make_shared<State>()) {
    state_->label = std::move(label);
    state_->owner = this;
    state_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->wakeFd < 0) throw std::system_error(errno, std::system_category(), "eventfd");
    state_->thread = std::thread([s = state_] { s->run(); });
    nameThread(state_->thread, state_->label);
}

IoLoop::~IoLoop() {
    retire();
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake();
    if (state_->thread.get_id() == std::this_thread::get_id()) {
        joinWhenFinished(std::move(state_->thread), state_->finished);  // destroyed from one of its own tasks
    } else {
        state_->thread.join();
    }
}

const std::string& IoLoop::label() const { return state_->label; }

void IoLoop::post(Task task) { state_->post(std::move(task)); }

bool IoLoop::runsTasksInCurrentSequence() const { return state_->onLoop(); }

IoLoop::Watch IoLoop::watch(int fd, short events, std::function<void(short)> onReady) {
    auto entry = std::make_shared<Entry>();
    entry->fd = fd;
    entry->events.store(events, std::memory_order_relaxed);
    entry->onReady = std::move(onReady);
    entry->loop = state_;
    if (state_->onLoop()) {
        state_->watches.push_back(entry);
    } else {
        state_->post([state = state_.get(), entry] { state->watches.push_back(entry); });
    }
    return Watch(std::move(entry));
}

void IoLoop::Watch::reset() {
    if (!entry_) return;
    auto entry = std::move(entry_);
    entry->active.store(false, std::memory_order_release);
    // Off the loop, the loop is woken so that it stops polling the
    // descriptor before its owner closes it and lets the callback go there.
    if (auto loop = entry->loop.lock(); loop && !loop->onLoop()) loop->post([entry = std::move(entry)] {});
}

void IoLoop::Watch::setEvents(short events) {
    if (!entry_) return;
    entry_->events.store(events, std::memory_order_relaxed);
    if (auto loop = entry_->loop.lock(); loop && !loop->onLoop()) loop->wake();
}

void endLoop(std::unique_ptr<IoLoop>& owner) {
    if (!owner) return;
    delete owner.get();
    (void)owner.release();
}

}  // namespace common
