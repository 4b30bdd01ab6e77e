/*
 * Provides the process-wide real clock and a clock moved by hand. Advancing the manual clock steps
 * from one due time to the next, letting the listeners fire at each, and ends at the target. One
 * mutex guards the readings and the listener list; a second, recursive one lets one thread advance
 * at a time.
 */
#include "common/Clock.h"

#include <algorithm>

namespace common {

Clock& systemClock() {
    // Never destroyed: the timer thread and pool threads read it until the
    // process is gone.
    static SystemClock* clock = new SystemClock();
    return *clock;
}

ManualClock::ManualClock(WallTime wallStart) : steady_(SteadyTime(std::chrono::hours(1000))), wall_(wallStart) {}

SteadyTime ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return steady_;
}

WallTime ManualClock::wallNow() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

void ManualClock::set(SteadyTime t) {
    std::lock_guard lock(mutex_);
    // Steady time never goes back; an earlier or equal time changes neither reading.
    if (t > steady_) {
        wall_ += std::chrono::duration_cast<WallTime::duration>(t - steady_);
        steady_ = t;
    }
}

void ManualClock::advance(Duration by) {
    // Being recursive, it lets a callback advance the clock again on the same thread.
    std::lock_guard advancing(advancing_);
    const SteadyTime target = now() + by;
    for (;;) {
        std::vector<Listener*> listeners;
        {
            std::lock_guard lock(mutex_);
            // Works on a copy so that mutex_ is free during the callbacks, which may read the
            // clock.
            listeners = listeners_;
        }
        bool found = false;
        SteadyTime earliest = target;
        for (Listener* l : listeners) {
            SteadyTime due;
            if (l->nextDue(target, due) && (!found || due < earliest)) {
                earliest = due;
                found = true;
            }
        }
        if (!found) break;
        set(earliest);
        // A nested advance may have passed `earliest`, hence the later of the two. Each listener
        // must use up what it reported due, or the loop would not end.
        for (Listener* l : listeners) l->fireDue(std::max(earliest, now()));
    }
    set(target);
}

void ManualClock::setWall(WallTime t) {
    std::lock_guard lock(mutex_);
    wall_ = t;
}

void ManualClock::addListener(Listener* l) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(l);
}

void ManualClock::removeListener(Listener* l) {
    std::lock_guard lock(mutex_);
    std::erase(listeners_, l);
}

}  // namespace common
