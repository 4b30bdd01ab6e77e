/*
 * Keeps timers in a table and runs them from a background thread or from a manually advanced
 * clock. TimerTable picks what is due and hands out the runs without calling them, so callbacks
 * run with its lock released. SystemScheduler sleeps until the table's wake-up time and passes the
 * due runs on, while ManualScheduler answers its clock from the same kind of table. The system
 * loop takes the table's lock while holding its own, so the two must not be taken in the opposite
 * order.
 */
#include "common/Scheduler.h"

#include <condition_variable>
#include <thread>
#include <vector>

#include "common/Thread.h"
#include "common/ThreadPool.h"

namespace common {

// The function and the flag are shared with the runs that takeDue hands out, so a run in progress
// keeps its function alive when the timer is cancelled. Ids grow, so the map's order is the order
// of adding.
Scheduler::TimerId TimerTable::add(SteadyTime due, Duration interval, Duration leeway, std::function<void()> fn,
                                   bool forwards) {
    std::lock_guard lock(mutex_);
    const auto id = next_++;
    timers_[id] = Entry{due, interval, leeway, std::make_shared<std::function<void()>>(std::move(fn)),
                        std::make_shared<std::atomic<bool>>(false), forwards};
    return id;
}

std::size_t TimerTable::size() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

void TimerTable::cancel(Scheduler::TimerId id) {
    std::lock_guard lock(mutex_);
    if (const auto it = timers_.find(id); it != timers_.end()) {
        // Runs of a repeating timer that were already handed out hold this same flag; erasing the
        // entry alone would not stop them.
        it->second.cancelled->store(true, std::memory_order_release);
        timers_.erase(it);
    } else if (const auto t = taken_.find(id); t != taken_.end()) {
        if (auto flag = t->second.lock()) flag->store(true, std::memory_order_release);
        taken_.erase(t);
    }
}

bool TimerTable::earliest(SteadyTime& due) const {
    std::lock_guard lock(mutex_);
    bool found = false;
    for (const auto& [id, e] : timers_) {
        if (!found || e.due < due) due = e.due;
        found = true;
    }
    return found;
}

// Finds the smallest due time plus leeway, which lets timers share a wake-up. With one due at 10
// with leeway 5 and another due at 12 with none, the result is 12, when both are due.
bool TimerTable::wakeBy(SteadyTime& at) const {
    std::lock_guard lock(mutex_);
    bool found = false;
    for (const auto& [id, e] : timers_) {
        const SteadyTime latest = e.due + e.leeway;
        if (!found || latest < at) at = latest;
        found = true;
    }
    return found;
}

std::vector<TimerTable::Due> TimerTable::takeDue(SteadyTime now) {
    std::lock_guard lock(mutex_);
    std::erase_if(taken_, [](const auto& t) { return t.second.expired(); });
    std::vector<std::pair<SteadyTime, Due>> due;
    for (auto it = timers_.begin(); it != timers_.end();) {
        Entry& e = it->second;
        if (e.due <= now) {
            due.emplace_back(e.due, Due{e.fn, e.cancelled, e.forwards});
            // A repeating timer gives one run however many periods were missed, and keeps its
            // phase: due at 10 with interval 10 and now at 35, it moves to 20, 30 and then 40.
            if (e.interval > Duration::zero()) {
                // Skip missed periods instead of firing a burst.
                do { e.due += e.interval; } while (e.due <= now);
                ++it;
            } else {
                // The weak pointer expires once the run objects are gone, and a later call then
                // prunes it. It is stored before the erase, which destroys the entry that e refers
                // to.
                taken_.emplace(it->first, e.cancelled);
                it = timers_.erase(it);
            }
        } else {
            ++it;
        }
    }
    // Stable, so timers due at the same moment run in the order they were added.
    std::stable_sort(due.begin(), due.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::vector<Due> out;
    out.reserve(due.size());
    for (auto& d : due) out.push_back(std::move(d.second));
    return out;
}

namespace {

class SystemScheduler final : public Scheduler {
public:
    SystemScheduler() {
        thread_ = std::thread([this] { loop(); });
        thread_.detach();  // lives for the whole process
    }

    const Clock& clock() const override { return systemClock(); }

    TimerId after(Duration delay, std::function<void()> fn, Duration leeway) override {
        return add(delay, Duration::zero(), leeway, std::move(fn), false);
    }
    TimerId every(Duration interval, std::function<void()> fn, Duration leeway) override {
        interval = positive(interval);
        return add(interval, interval, leeway, std::move(fn), false);
    }
    TimerId forwardAfter(Duration delay, std::function<void()> post, Duration leeway) override {
        return add(delay, Duration::zero(), leeway, std::move(post), true);
    }
    TimerId forwardEvery(Duration interval, std::function<void()> post, Duration leeway) override {
        interval = positive(interval);
        return add(interval, interval, leeway, std::move(post), true);
    }

    void cancel(TimerId id) override { table_.cancel(id); }

private:
    // The table reads a zero interval as one-shot, and its catch-up loop ends only if each step
    // moves forward.
    static Duration positive(Duration interval) {
        return interval > Duration::zero() ? interval : std::chrono::milliseconds(1);
    }

    TimerId add(Duration delay, Duration interval, Duration leeway, std::function<void()> fn, bool forwards) {
        const SteadyTime due = systemClock().now() + delay;
        auto id = table_.add(due, interval, leeway, std::move(fn), forwards);
        // Through the loop's lock: a loop that has just chosen its wake-up
        // time is waiting by now. It is woken only when the new timer must
        // fire before that time; a later one (a deadline pushed on, as most
        // are) costs it nothing, and a loop that is not waiting looks at the
        // table before it waits again.
        bool earlier = false;
        {
            std::lock_guard lock(mutex_);
            // With the loop waking at 100, a timer due at 90 with leeway 20 can wait for it, while
            // one with leeway 5 must fire by 95 and so wakes it.
            earlier = waiting_ && due + leeway < waitingUntil_;
        }
        if (earlier) wake_.notify_all();
        return id;
    }

    // Holds mutex_ from choosing the wake-up time until the wait releases it, so add() cannot slip
    // in between unnoticed. A spurious wake-up does no harm: takeDue returns only what is due, and
    // the next round computes the time anew.
    void loop() {
        setCurrentThreadName("timers");
        std::unique_lock lock(mutex_);
        for (;;) {
            SteadyTime wakeAt;
            waiting_ = true;
            if (table_.wakeBy(wakeAt)) {
                waitingUntil_ = wakeAt;
                wake_.wait_until(lock, wakeAt);
            } else {
                // No timer: asleep until one is added.
                waitingUntil_ = SteadyTime::max();
                wake_.wait(lock);
            }
            waiting_ = false;
            auto due = table_.takeDue(systemClock().now());
            // Released before the runs, because a forwarded function that adds a timer would lock
            // mutex_ again on this thread.
            lock.unlock();
            for (auto& d : due) {
                // A runner's timer only posts: done here, it costs its
                // runner one wake-up rather than a pool thread's too.
                if (d.forwards) d.run();
                else globalPool().async([d] { d.run(); });
            }
            // Drops the functions while the lock is off, as destroying their captures can run code
            // that adds a timer. The end of the scope would come after relocking.
            due.clear();
            lock.lock();
        }
    }

    TimerTable table_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool waiting_ = false;      // mutex_
    SteadyTime waitingUntil_;   // mutex_: when a waiting loop wakes by itself
    std::thread thread_;
};

}  // namespace

Scheduler& systemScheduler() {
    static SystemScheduler* scheduler = new SystemScheduler();  // never destroyed: its thread outlives statics
    return *scheduler;
}

ManualScheduler::ManualScheduler(ManualClock& clock) : clock_(clock) { clock_.addListener(this); }

ManualScheduler::~ManualScheduler() { clock_.removeListener(this); }

// The leeway is stored but has no effect here, since nextDue reports the plain due time.
Scheduler::TimerId ManualScheduler::after(Duration delay, std::function<void()> fn, Duration leeway) {
    return table_.add(clock_.now() + delay, Duration::zero(), leeway, std::move(fn));
}

Scheduler::TimerId ManualScheduler::every(Duration interval, std::function<void()> fn, Duration leeway) {
    if (interval <= Duration::zero()) interval = std::chrono::milliseconds(1);
    return table_.add(clock_.now() + interval, interval, leeway, std::move(fn));
}

void ManualScheduler::cancel(TimerId id) { table_.cancel(id); }

void ManualScheduler::runDue() { clock_.advance(Duration::zero()); }

std::size_t ManualScheduler::pending() const { return table_.size(); }

std::optional<SteadyTime> ManualScheduler::earliestDue() const {
    SteadyTime due;
    if (!table_.earliest(due)) return std::nullopt;
    return due;
}

bool ManualScheduler::nextDue(SteadyTime limit, SteadyTime& due) {
    return table_.earliest(due) && due <= limit;
}

// The batch is taken first and run with no table lock held, so a callback may add or cancel
// timers. Cancelling one later in the same batch still stops it, because run() checks the flag.
void ManualScheduler::fireDue(SteadyTime at) {
    for (auto& due : table_.takeDue(at)) due.run();
}

}  // namespace common

