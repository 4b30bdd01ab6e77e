#pragma once
// A main run loop: the thread that runs UI-bound work (prompts, the app
// model). Work posted from any thread runs on it in posting order, also while
// a modal prompt waits inside runUntil(). It is a sequenced TaskRunner:
// timers made through it fire on the loop. A program owns its one loop in
// `main` and hands it by reference to what posts there.

#include <functional>
#include <optional>
#include <thread>

#include "common/Clock.h"
#include "common/TaskRunner.h"

namespace common {

class MainLoop final : public TaskRunner {
public:
    explicit MainLoop(Scheduler& scheduler = systemScheduler());
    ~MainLoop() override;

    // Queues `work`; returns at once. Callable from any thread.
    void post(std::function<void()> work) override;
    // True on the thread that last ran the loop (or pumped it).
    bool runsTasksInCurrentSequence() const override;
    Scheduler& scheduler() const override { return scheduler_; }

    // Makes the calling thread the loop's thread and runs posted work until
    // stop() is called (a stop() that came first ends the run at once).
    void run();
    void stop();

    // Runs posted work on the calling thread for up to `slice` of real time;
    // returns the number of items run. Used by tests and by a caller that
    // pumps the loop itself.
    std::size_t runFor(Duration slice);
    // Runs what is queued now, without waiting.
    std::size_t runPending();
    // For an owner that pumps the loop from its own event loop: `request` is
    // called on the posting thread when work arrives, and asks that owner to
    // call runPending() soon. It is called once until the next runPending()
    // starts (work queued already asks at once), under the loop's lock, so it
    // only queues. An empty function stops the asking; after that call
    // returns, the old one is never called again.
    void setPumpRequest(std::function<void()> request);
    // A nested loop: runs posted work until `done()` is true or `timeout`
    // passes; true when `done()` became true. A modal prompt waits this way.
    // `done()` is looked at on entry, after each task and after each wake():
    // whatever makes it true on another thread posts to the loop or wakes it.
    bool runUntil(const std::function<bool()>& done, std::optional<Duration> timeout = std::nullopt);

    // Wakes a loop that waits so that it looks at its condition again (also a
    // wake that comes just before the loop starts waiting).
    void wake();

    struct State;

private:
    void askPump();  // with the lock held
    bool loop(const std::function<bool()>& done, std::optional<Duration> timeout, std::size_t& ran);
    State* state_;
    Scheduler& scheduler_;
};

}  // namespace common
