#pragma once
// Cancellation with deadlines, as the agent's blocking operations take it:
// a Context ends once, when it is cancelled, when its deadline passes (on
// an injected scheduler) or when its parent ends, and tells why.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "common/Clock.h"
#include "common/Scheduler.h"
#include "roamwise/internal/gocompat/duration.h"
#include "roamwise/internal/gocompat/errors.h"

namespace roamwise::gocompat {

// "context canceled"
extern const Error Canceled;
// "context deadline exceeded"
extern const Error DeadlineExceeded;

// A signal raised at most once, with waiters and callbacks.
class Event {
public:
    // True the first time only.
    bool raise();
    bool raised() const;
    void wait() const;
    // True when raised within `d` (real time).
    bool waitFor(Duration d) const;
    // Runs `fn` once the event is raised (at once, on this thread, when it
    // already is). The id removes it before it ran.
    std::uint64_t onRaise(std::function<void()> fn);
    void remove(std::uint64_t id);

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool raised_ = false;
    std::uint64_t next_ = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks_;
};

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
public:
    // A context that never ends.
    static ContextPtr Background();
    // A child that also ends when `cancel` is called.
    static ContextPtr WithCancel(const ContextPtr& parent);
    // A child that also ends with DeadlineExceeded `timeout` from now on
    // `scheduler`'s clock.
    static ContextPtr WithTimeout(const ContextPtr& parent, Duration timeout,
                                  common::Scheduler& scheduler = common::systemScheduler());
    ~Context();

    // Ends the context with Canceled (no effect once ended).
    void cancel() { end(Canceled); }
    // None while running; Canceled or DeadlineExceeded once ended.
    Error Err() const;
    bool done() const { return event_.raised(); }
    Event& Done() { return event_; }

private:
    Context() = default;
    void end(const Error& why);
    static ContextPtr child(const ContextPtr& parent);

    mutable std::mutex mu_;
    Error err_;
    Event event_;
    ContextPtr parent_;
    std::uint64_t parentHook_ = 0;
    common::Timer timer_;
};

}  // namespace roamwise::gocompat
