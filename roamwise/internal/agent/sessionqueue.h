#pragma once
// New sessions of the host side waiting for the runner, with wake-ups for its
// ticks and its end. Holds at most `cap` sessions.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "roamwise/internal/peer/session.h"

namespace roamwise::agent {

class sessionQueue {
public:
    explicit sessionQueue(std::size_t cap) : cap_(cap) {}
    // False when full (the session is then closed by the caller).
    bool push(std::shared_ptr<peer::Session> s) {
        {
            std::lock_guard lock(mu_);
            if (q_.size() >= cap_) return false;
            q_.push_back(std::move(s));
        }
        cv_.notify_all();
        return true;
    }
    void wake() {
        {
            std::lock_guard lock(mu_);
            ++wakes_;
        }
        cv_.notify_all();
    }
    // Waits until `until`, a new session or a wake-up.
    std::shared_ptr<peer::Session> wait(std::chrono::steady_clock::time_point until) {
        std::unique_lock lock(mu_);
        const auto w = wakes_;
        cv_.wait_until(lock, until, [&] { return !q_.empty() || wakes_ != w; });
        if (q_.empty()) return nullptr;
        auto s = std::move(q_.front());
        q_.pop_front();
        return s;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<peer::Session>> q_;
    std::size_t cap_;
    std::uint64_t wakes_ = 0;
};

}  // namespace roamwise::agent
