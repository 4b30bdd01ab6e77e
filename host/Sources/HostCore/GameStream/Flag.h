#pragma once
// A boolean behind its own mutex: a small switch shared between a timer and
// a completion (for example "still reading" between a connection's read path
// and its timeout check).

#include <mutex>

namespace tolvane {

class Flag {
public:
    explicit Flag(bool initial) : v_(initial) {}
    Flag(const Flag&) = delete;
    Flag& operator=(const Flag&) = delete;

    bool get() const {
        std::lock_guard guard(lock_);
        return v_;
    }
    void set(bool value) {
        std::lock_guard guard(lock_);
        v_ = value;
    }
    // Sets the value and returns the one before.
    bool exchange(bool value) {
        std::lock_guard guard(lock_);
        const bool old = v_;
        v_ = value;
        return old;
    }

private:
    mutable std::mutex lock_;
    bool v_;
};

}  // namespace tolvane
