#pragma once
// Ends a server that a test started: SIGTERM, then SIGKILL when it has not
// gone within `grace`; reaps it either way.

#include <signal.h>

#include <chrono>
#include <thread>

#include "common/Process.h"

namespace common::testing {

inline void stopProcess(Subprocess& process, std::chrono::seconds grace = std::chrono::seconds(5)) {
    if (process.exited()) return;
    process.kill(SIGTERM);
    const auto end = std::chrono::steady_clock::now() + grace;
    ProcessResult result;
    while (!process.poll(result)) {
        if (std::chrono::steady_clock::now() > end) {
            process.kill(SIGKILL);
            process.wait();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace common::testing
