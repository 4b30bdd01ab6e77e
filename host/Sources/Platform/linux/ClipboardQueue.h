#pragma once
// The work queue of a clipboard's own thread, which waits in poll() on its
// connection: jobs posted from any thread run on it between its waits, and a
// pipe in its poll set wakes it. call() waits for a job's answer.

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace tolvane::platform {

class ClipboardQueue {
public:
    ClipboardQueue();
    ~ClipboardQueue();
    ClipboardQueue(const ClipboardQueue&) = delete;
    ClipboardQueue& operator=(const ClipboardQueue&) = delete;

    // Starts the thread, named `name`, running `run` (which takes jobs until
    // take() says to stop); returns once it runs.
    void start(const std::string& name, std::function<void()> run);
    // Ends the thread once the jobs posted so far have run.
    void stop();

    // Runs `job` on the thread; false (the job dropped) once it stops.
    bool post(std::function<void()> job);
    // Runs `f` on the thread and answers its result (at once on the thread
    // itself); `fallback` once it stops.
    template <class F>
    auto call(F f, decltype(f()) fallback = {}) -> decltype(f()) {
        using R = decltype(f());
        if (std::this_thread::get_id() == threadId_) return f();
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        if (!post([promise, f = std::move(f)]() mutable { promise->set_value(f()); })) return fallback;
        return future.get();
    }
    bool stopping() const;

    // On the thread: the jobs posted so far; false when it is to stop and
    // none are left.
    bool take(std::deque<std::function<void()>>& jobs);
    // The descriptor to poll for POLLIN; emptied by clear().
    int wakeDescriptor() const { return wake_[0]; }
    void clear();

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
