/*
 * Runs posted tasks and descriptor callbacks on one thread. Each round of run() takes the queued
 * tasks as a batch, runs them, and polls the wake pipe and the watched descriptors once the queue
 * is empty. post() and stop() change the queue and the stop flag under the mutex and then write to
 * the pipe, which ends a poll under way. The map of watches has no lock, so it must be touched on
 * the loop thread while that runs.
 */
#include "Platform/linux/shared/SelectionLoop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <system_error>
#include <vector>

#include "common/Thread.h"

namespace tolvane::platform {

SelectionLoop::SelectionLoop(std::string name) : scheduler_(common::systemScheduler()) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::system_category());
    std::promise<void> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, name = std::move(name), &started] {
        common::setCurrentThreadName(name);
        threadId_ = std::this_thread::get_id();
        started.set_value();
        run();
    });
    // The thread uses started by reference, and threadId_ must be set before anyone asks which
    // sequence is running.
    ready.wait();
}

SelectionLoop::~SelectionLoop() {
    retire();
    stop();
    for (int fd : wake_) ::close(fd);
}

void SelectionLoop::stop() {
    std::deque<Task> dropped;
    {
        std::lock_guard guard(mutex_);
        stopped_ = true;
        // Swapped out so that the tasks' captures are destroyed without the mutex held: a
        // destructor that posts would otherwise deadlock.
        dropped.swap(tasks_);
    }
    wake();
    if (thread_.joinable()) thread_.join();
}

void SelectionLoop::post(Task task) {
    {
        std::lock_guard guard(mutex_);
        if (stopped_) return;
        tasks_.push_back(std::move(task));
    }
    wake();
}

bool SelectionLoop::runsTasksInCurrentSequence() const {
    return threadId_.load() == std::this_thread::get_id();
}

common::Scheduler& SelectionLoop::scheduler() const {
    return scheduler_;
}

void SelectionLoop::wake() {
    const char b = 1;
    // The result is ignored: a full pipe refuses the byte but is already readable, so the poll
    // wakes anyway.
    [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
}

SelectionLoop::Watch SelectionLoop::watch(int fd, short events, std::function<void()> onReady) {
    TOLVANE_CHECK_SEQUENCE(sequence_);
    const auto id = nextWatch_++;
    watches_[id] = Watched{fd, events, std::make_shared<std::function<void()>>(std::move(onReady))};
    return Watch(this, id);
}

SelectionLoop::Watch& SelectionLoop::Watch::operator=(Watch&& other) noexcept {
    if (this != &other) {
        reset();
        loop_ = std::exchange(other.loop_, nullptr);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void SelectionLoop::Watch::reset() {
    if (loop_) loop_->watches_.erase(id_);
    loop_ = nullptr;
}

void SelectionLoop::run() {
    CurrentScope scope(this);
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> ids;
    for (;;) {
        std::deque<Task> now;
        {
            std::lock_guard guard(mutex_);
            if (stopped_) return;
            now.swap(tasks_);
        }
        for (auto& task : now) {
            task();
            std::lock_guard guard(mutex_);
            if (stopped_) return;
        }
        now.clear();
        {
            std::lock_guard guard(mutex_);
            // A task posted by the batch runs before polling. One posted after this check leaves
            // its byte in the pipe, so poll() returns at once.
            if (!tasks_.empty()) continue;
        }
        fds.clear();
        ids.clear();
        fds.push_back({wake_[0], POLLIN, 0});
        ids.push_back(0);
        for (const auto& [id, w] : watches_) {
            fds.push_back({w.fd, w.events, 0});
            ids.push_back(id);
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents) {
            char buffer[64];
            while (::read(wake_[0], buffer, sizeof buffer) > 0) {
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            // A callback may end this watch or others: each is looked up again.
            auto it = watches_.find(ids[i]);
            if (it == watches_.end()) continue;
            // The shared copy keeps the callback alive while it runs, even if it drops its own
            // watch.
            auto onReady = it->second.onReady;
            (*onReady)();
        }
    }
}

}  // namespace tolvane::platform
