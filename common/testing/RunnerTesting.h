#pragma once
// Waiting in tests until a task runner has run what was posted to it so far.

#include <future>
#include <memory>

#include "common/TaskRunner.h"

namespace common::testing {

// Blocks until `runner` has run every task posted before this call (at once
// when called on the runner itself). A task the runner drops ends the wait too.
inline void runPosted(TaskRunner& runner) {
    if (runner.runsTasksInCurrentSequence()) return;
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    runner.post([done] { done->set_value(); });
    ran.wait();
}

}  // namespace common::testing
