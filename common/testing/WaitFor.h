#pragma once
// Waiting in tests for something another thread does (a real socket, a
// server's own thread).

#include <chrono>
#include <thread>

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

}  // namespace common::testing
