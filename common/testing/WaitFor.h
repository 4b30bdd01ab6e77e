#pragma once
// Waiting in tests for something another thread does (a real socket, a
// server's own thread).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Thread.h"

namespace common::testing {

// Polls `pred` every 2 ms until it holds (true) or `limit` has passed (false).
template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A callback that notes the name of the thread of each call, to wait for
// calls another thread makes.
class ThreadNotes {
public:
    std::function<void()> handler() {
        return [this] {
            std::lock_guard guard(mutex_);
            threads_.push_back(currentThreadName());
            changed_.notify_all();
        };
    }
    // Waits (10 s at most) until `n` calls came; false when fewer did.
    bool reaches(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return threads_.size() >= n; });
    }
    std::size_t count() {
        std::lock_guard guard(mutex_);
        return threads_.size();
    }
    std::vector<std::string> all() {
        std::lock_guard guard(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> threads_;
};

// How many threads of this process have this name now.
inline std::size_t countThreadsNamed(const std::string& name) {
    std::size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++n;
    }
    return n;
}

}  // namespace common::testing
