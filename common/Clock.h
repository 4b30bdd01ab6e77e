#pragma once
// Time sources. Everything that reads the time or waits takes a Clock (and a
// Scheduler, see Scheduler.h) so that tests can drive it with a ManualClock.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace common {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// A calendar time in whole seconds as a WallTime, or none when the wall
// clock's type cannot hold it (its ticks reach only about 292 years either
// side of 1970).
inline std::optional<WallTime> wallTime(std::chrono::sys_seconds t) {
    using Limits = std::chrono::duration<long double>;
    const auto lo = std::chrono::duration_cast<Limits>(WallTime::min().time_since_epoch());
    const auto hi = std::chrono::duration_cast<Limits>(WallTime::max().time_since_epoch());
    const Limits at(static_cast<long double>(t.time_since_epoch().count()));
    if (at < lo || at > hi) return std::nullopt;
    return std::chrono::time_point_cast<WallTime::duration>(t);
}

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic time, for intervals and deadlines.
    virtual SteadyTime now() const = 0;
    // Calendar time, for dates written to files and shown to people.
    virtual WallTime wallNow() const = 0;
};

// The real clocks of the process.
class SystemClock final : public Clock {
public:
    SteadyTime now() const override { return std::chrono::steady_clock::now(); }
    WallTime wallNow() const override { return std::chrono::system_clock::now(); }
};

Clock& systemClock();

// A clock that moves only when told to. Both readings move together.
// Schedulers attached to it (ManualScheduler) run their due timers while the
// clock advances, each at its own due time, in order.
class ManualClock final : public Clock {
public:
    // Starts at an arbitrary steady origin and the given calendar time
    // (default 2026-01-01T00:00:00Z).
    explicit ManualClock(WallTime wallStart = WallTime(std::chrono::seconds(1767225600)));

    SteadyTime now() const override;
    WallTime wallNow() const override;

    // Moves time forward, firing attached timers that fall due on the way.
    void advance(Duration by);
    // Sets the calendar time alone (a wall-clock jump); steady time stays.
    void setWall(WallTime t);

    // Hook used by ManualScheduler: returns the earliest due time at or
    // before `limit`, if any, and fires everything due at `at`.
    struct Listener {
        virtual ~Listener() = default;
        virtual bool nextDue(SteadyTime limit, SteadyTime& due) = 0;
        virtual void fireDue(SteadyTime at) = 0;
    };
    void addListener(Listener* l);
    void removeListener(Listener* l);

private:
    void set(SteadyTime t);
    mutable std::mutex mutex_;
    SteadyTime steady_;
    WallTime wall_;
    std::vector<Listener*> listeners_;
    std::recursive_mutex advancing_;
};

}  // namespace common
