/*
 * Runs one loop on a named thread and hands it work from other threads. post() queues a job under
 * the lock and writes a byte to a pipe. The loop polls wakeFd(), empties it with drainWake() and
 * calls runJobs() until that answers false.
 */
#include "Platform/linux/shared/ClipboardThread.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/Thread.h"

namespace tolvane::platform {

ClipboardThread::ClipboardThread() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

ClipboardThread::~ClipboardThread() {
    stop();
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

void ClipboardThread::start(const std::string& name, std::function<void()> loop) {
    std::promise<void> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, name, loop = std::move(loop), &started] {
        common::setCurrentThreadName(name);
        // Set before the promise, so that once start() returns, call() can tell this thread from
        // the others.
        threadId_ = std::this_thread::get_id();
        started.set_value();
        loop();
    });
    ready.wait();
}

void ClipboardThread::stop() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    poke();
    if (thread_.joinable()) thread_.join();
}

bool ClipboardThread::post(std::function<void()> job) {
    {
        std::lock_guard guard(lock_);
        if (stopping_) return false;
        jobs_.push_back(std::move(job));
    }
    poke();
    return true;
}

bool ClipboardThread::stopping() const {
    std::lock_guard guard(lock_);
    return stopping_;
}

bool ClipboardThread::runJobs() {
    std::deque<std::function<void()>> now;
    {
        std::lock_guard guard(lock_);
        // Taken out under the lock but run without it, so a job may itself post(); what it adds
        // waits for the next runJobs().
        now.swap(jobs_);
        if (stopping_ && now.empty()) return false;
    }
    for (auto& job : now) job();
    return true;
}

void ClipboardThread::drainWake() {
    char buf[64];
    while (::read(wake_[0], buf, sizeof buf) > 0) {
    }
}

void ClipboardThread::poke() {
    const char b = 1;
    // A full pipe refuses the byte, but the bytes already in it wake the poll just as well.
    [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
}

}  // namespace tolvane::platform
