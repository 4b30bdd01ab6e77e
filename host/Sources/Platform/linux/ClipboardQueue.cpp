/*
 * Hands jobs from other threads to the thread that start() launches: post() and stop() change the
 * mutex-guarded state and only then write a byte to a non-blocking pipe, so that a poll() on its
 * read end returns.
 */
#include "Platform/linux/ClipboardQueue.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/Thread.h"

namespace tolvane::platform {

ClipboardQueue::ClipboardQueue() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

ClipboardQueue::~ClipboardQueue() {
    stop();
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

void ClipboardQueue::start(const std::string& name, std::function<void()> run) {
    std::promise<void> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, name, run = std::move(run), &started] {
        common::setCurrentThreadName(name);
        // Set before start() returns, so that call() can recognise the queue's own thread and run
        // the job in place; waiting there for its own answer would deadlock.
        threadId_ = std::this_thread::get_id();
        started.set_value();
        run();
    });
    ready.wait();
}

void ClipboardQueue::stop() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    poke();
    if (thread_.joinable()) thread_.join();
}

bool ClipboardQueue::post(std::function<void()> job) {
    {
        std::lock_guard guard(lock_);
        if (stopping_) return false;
        jobs_.push_back(std::move(job));
    }
    poke();
    return true;
}

bool ClipboardQueue::stopping() const {
    std::lock_guard guard(lock_);
    return stopping_;
}

bool ClipboardQueue::take(std::deque<std::function<void()>>& jobs) {
    std::lock_guard guard(lock_);
    // `jobs` should come in empty, since the swap puts whatever it holds into the queue.
    jobs.swap(jobs_);
    return !(stopping_ && jobs.empty());
}

void ClipboardQueue::clear() {
    char buf[64];
    while (::read(wake_[0], buf, sizeof buf) > 0) {
    }
}

void ClipboardQueue::poke() {
    const char b = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
}

}  // namespace tolvane::platform
