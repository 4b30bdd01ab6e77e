#pragma once
// Something that happens once (a teardown finished, a display released).
// Waiting for it blocks, so only the outer edge waits (an HTTP request that
// needs its answer, the process shutting down); engine code registers a
// continuation instead.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "common/Clock.h"

namespace common {

class OneShotEvent {
public:
    OneShotEvent() = default;
    OneShotEvent(const OneShotEvent&) = delete;
    OneShotEvent& operator=(const OneShotEvent&) = delete;

    // Marks it happened, wakes the waiters and runs the continuations on the
    // calling thread. Later calls do nothing.
    void signal();
    bool isSignalled() const;
    // Blocks until signalled or `timeout` passed; true when signalled.
    bool wait(Duration timeout) const;
    // Runs `fn` once signalled: at once on the caller when it already is,
    // else on the thread that signals.
    void whenSignalled(std::function<void()> fn);

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool signalled_ = false;
    std::vector<std::function<void()>> continuations_;
};

}  // namespace common
