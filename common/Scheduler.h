#pragma once
// Timers. A Scheduler runs a function once after a delay or repeatedly at an
// interval, measured on its Clock. The system scheduler fires on a timer
// thread and hands each callback to the global pool (a timer of a task runner,
// whose callback only posts the run to its runner, is posted from the timer
// thread itself, with no hop through the pool); ManualScheduler fires
// inside ManualClock::advance on the advancing thread, so timing logic is
// tested without sleeping. Code that lives on a sequence makes its timers
// through its TaskRunner (common/TaskRunner.h), so that they fire there.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/Clock.h"

namespace common {

class Scheduler {
public:
    using TimerId = std::uint64_t;
    virtual ~Scheduler() = default;

    virtual const Clock& clock() const = 0;

    // Runs `fn` once, `delay` from now. `leeway` lets the scheduler fire up to
    // that much later so that nearby timers share one wake-up.
    virtual TimerId after(Duration delay, std::function<void()> fn, Duration leeway = {}) = 0;
    // Runs `fn` every `interval`, first after `interval`.
    virtual TimerId every(Duration interval, std::function<void()> fn, Duration leeway = {}) = 0;
    // As after() and every(), for a `post` that only hands the run on to a
    // task runner and returns at once (it never blocks and never waits for
    // a lock held across work): the system scheduler calls it on its timer
    // thread. Others treat it as after() and every().
    virtual TimerId forwardAfter(Duration delay, std::function<void()> post, Duration leeway = {}) {
        return after(delay, std::move(post), leeway);
    }
    virtual TimerId forwardEvery(Duration interval, std::function<void()> post, Duration leeway = {}) {
        return every(interval, std::move(post), leeway);
    }
    // No new run of the timer starts after this returns (a run already under
    // way may finish), also a run that is due and waiting for a thread.
    // Unknown or finished ids are ignored.
    virtual void cancel(TimerId id) = 0;
};

// The process's real scheduler (steady clock, one timer thread).
Scheduler& systemScheduler();

// Shared bookkeeping of both schedulers.
class TimerTable {
public:
    // A timer's function and its cancel flag. A run taken from the table is
    // started through `run()`, which checks the flag just before calling: a
    // cancel that returned before that moment stops it, even when the run was
    // already handed to another thread.
    struct Due {
        std::shared_ptr<std::function<void()>> fn;
        std::shared_ptr<std::atomic<bool>> cancelled;
        bool forwards = false;  // see Scheduler::forwardAfter
        void run() const {
            if (!cancelled->load(std::memory_order_acquire)) (*fn)();
        }
    };
    struct Entry {
        SteadyTime due;
        Duration interval{};  // zero: one-shot
        Duration leeway{};
        std::shared_ptr<std::function<void()>> fn;
        std::shared_ptr<std::atomic<bool>> cancelled;
        bool forwards = false;
    };
    Scheduler::TimerId add(SteadyTime due, Duration interval, Duration leeway, std::function<void()> fn,
                           bool forwards = false);
    void cancel(Scheduler::TimerId id);
    std::size_t size() const;
    // Earliest due time; false when empty.
    bool earliest(SteadyTime& due) const;
    // Latest moment to wake so that no timer fires later than its leeway.
    bool wakeBy(SteadyTime& at) const;
    // Removes timers due at or before `now` (rescheduling repeating ones) and
    // returns their runs in due order.
    std::vector<Due> takeDue(SteadyTime now);

private:
    mutable std::mutex mutex_;
    std::map<Scheduler::TimerId, Entry> timers_;
    // One-shot timers taken out of the table whose run has not finished yet:
    // a cancel still reaches their flag.
    std::map<Scheduler::TimerId, std::weak_ptr<std::atomic<bool>>> taken_;
    Scheduler::TimerId next_ = 1;
};

class ManualScheduler final : public Scheduler, private ManualClock::Listener {
public:
    explicit ManualScheduler(ManualClock& clock);
    ~ManualScheduler() override;

    const Clock& clock() const override { return clock_; }
    TimerId after(Duration delay, std::function<void()> fn, Duration leeway = {}) override;
    TimerId every(Duration interval, std::function<void()> fn, Duration leeway = {}) override;
    void cancel(TimerId id) override;

    // Fires whatever is due now (for timers added with a zero delay).
    void runDue();
    // Number of timers still scheduled.
    std::size_t pending() const;
    // When the earliest of them falls due; none when nothing is scheduled.
    std::optional<SteadyTime> earliestDue() const;

private:
    bool nextDue(SteadyTime limit, SteadyTime& due) override;
    void fireDue(SteadyTime at) override;

    ManualClock& clock_;
    TimerTable table_;
};

// Cancels its timer when destroyed or replaced. A timer made by a
// TaskRunner also carries the flag that its runner checks just before each
// run, so that a run already posted to the runner does not start after
// cancel() returns.
class Timer {
public:
    Timer() = default;
    Timer(Scheduler& scheduler, Scheduler::TimerId id, std::shared_ptr<std::atomic<bool>> cancelled = nullptr)
        : scheduler_(&scheduler), id_(id), cancelled_(std::move(cancelled)) {}
    Timer(Timer&& other) noexcept { *this = std::move(other); }
    Timer& operator=(Timer&& other) noexcept {
        if (this != &other) {
            cancel();
            scheduler_ = other.scheduler_;
            id_ = other.id_;
            cancelled_ = std::move(other.cancelled_);
            other.scheduler_ = nullptr;
        }
        return *this;
    }
    ~Timer() { cancel(); }

    static Timer after(Scheduler& s, Duration delay, std::function<void()> fn, Duration leeway = {}) {
        return Timer(s, s.after(delay, std::move(fn), leeway));
    }
    static Timer every(Scheduler& s, Duration interval, std::function<void()> fn, Duration leeway = {}) {
        return Timer(s, s.every(interval, std::move(fn), leeway));
    }

    void cancel() {
        if (cancelled_) cancelled_->store(true, std::memory_order_release);
        cancelled_ = nullptr;
        if (scheduler_) scheduler_->cancel(id_);
        scheduler_ = nullptr;
    }
    bool active() const { return scheduler_ != nullptr; }

private:
    Scheduler* scheduler_ = nullptr;
    Scheduler::TimerId id_ = 0;
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

}  // namespace common
