#pragma once
// The thread a clipboard backend keeps its connection on: work queued to it
// runs in order, call() waits for an answer (or runs at once on the thread
// itself), and a pipe wakes the thread's poll when work comes.

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tolvane::platform {

class ClipboardThread {
public:
    ClipboardThread();
    ~ClipboardThread();
    ClipboardThread(const ClipboardThread&) = delete;
    ClipboardThread& operator=(const ClipboardThread&) = delete;

    // Runs `loop` on a thread named `name`; it is running when this returns.
    void start(const std::string& name, std::function<void()> loop);
    // Lets the loop end (runJobs() answers false once the queue is empty) and
    // waits for it.
    void stop();

    // Runs `f` on the thread and answers its result; `fallback` once stopped.
    template <class F>
    auto call(F f, decltype(f()) fallback = {}) -> decltype(f()) {
        using R = decltype(f());
        if (std::this_thread::get_id() == threadId_) return f();
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        if (!post([promise, f = std::move(f)]() mutable { promise->set_value(f()); })) return fallback;
        return future.get();
    }
    // Queues `job`; false once stopped.
    bool post(std::function<void()> job);
    // Whether stop() was called (work queued now would be dropped).
    bool stopping() const;

    // On the thread: runs what was queued; false once stopping with nothing left.
    bool runJobs();
    // The descriptor the loop polls for work, and the emptying of it once woken.
    int wakeFd() const { return wake_[0]; }
    void drainWake();

private:
    void poke();

    std::thread thread_;
    std::thread::id threadId_;
    mutable std::mutex lock_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    int wake_[2] = {-1, -1};
};

}  // namespace tolvane::platform
