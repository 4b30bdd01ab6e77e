#pragma once
// Runs a piece of work on a thread of its own while the calling thread serves
// a main loop: what the work brings to the loop (a PIN dialog, a reply) runs
// there. The work's end reaches the loop as a posted task, so the loop
// sleeps until something happens.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>

#include "common/MainLoop.h"

namespace common::testing {

template <class F>
auto serveLoopWhile(MainLoop& loop, F work, Duration limit = std::chrono::seconds(60)) {
    std::optional<std::invoke_result_t<F&>> result;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread worker([&] {
        result.emplace(work());
        loop.post([finished] { *finished = true; });
    });
    loop.runUntil([&] { return finished->load(); }, limit);
    worker.join();
    return std::move(*result);
}

}  // namespace common::testing
