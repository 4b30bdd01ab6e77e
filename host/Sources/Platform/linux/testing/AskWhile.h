#pragma once
// What a picture source's wait answered, as a test compares it, and asking
// a source on a second thread while something happens: for tests of what
// ends a source's wait.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Platform/linux/shared/CaptureStream.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform::testing {

// "picture" or "unchanged", or the text of the failure that ended the source.
inline std::string outcome(const common::StatusOr<CompositorPictureSource::Next>& answer) {
    if (!answer.ok()) return answer.status().text();
    return *answer == CompositorPictureSource::Next::picture ? "picture" : "unchanged";
}

// `ask` calls one of `source`'s waits; `meanwhile` runs 100 ms into it. The
// answer's outcome, or "no answer" when none came within waitFor's limit
// (the source is then woken, so that the asking thread ends).
inline std::string askWhile(CompositorPictureSource& source,
                            const std::function<common::StatusOr<CompositorPictureSource::Next>()>& ask,
                            const std::function<void()>& meanwhile) {
    std::optional<std::string> answer;
    std::mutex mutex;
    std::thread asking([&] {
        const auto next = outcome(ask());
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
    return answered ? *answer : std::string("no answer");
}

}  // namespace tolvane::platform::testing
