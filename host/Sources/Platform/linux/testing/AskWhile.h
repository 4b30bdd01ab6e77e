#pragma once
// Asks a picture source on a second thread, does something once the ask
// waits, and gives the answer: for tests of what ends a source's wait.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "Platform/linux/shared/CaptureStream.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform::testing {

// `ask` calls one of `source`'s waits; `meanwhile` runs 100 ms into it. The
// answer, or nothing when none came within waitFor's limit (the source is
// then woken, so that the asking thread ends).
inline std::optional<CompositorPictureSource::Next> askWhile(
    CompositorPictureSource& source, const std::function<CompositorPictureSource::Next()>& ask,
    const std::function<void()>& meanwhile) {
    std::optional<CompositorPictureSource::Next> answer;
    std::mutex mutex;
    std::thread asking([&] {
        const auto next = ask();
        std::lock_guard guard(mutex);
        answer = next;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into the wait
    meanwhile();
    const bool answered = common::testing::waitFor([&] {
        std::lock_guard guard(mutex);
        return answer.has_value();
    });
    if (!answered) source.wake();
    asking.join();
    return answered ? answer : std::nullopt;
}

}  // namespace tolvane::platform::testing
