#pragma once
// The engine's registry of problems that are true right now. Long-lived
// parts of the engine put a HostError in under a key when something goes
// wrong and take it out when it is fixed; the menu shows `summary()`. One per
// engine (its EngineContext); the parts get it by reference from their owner.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HostCore/Core/HostError.h"
#include "common/Clock.h"

namespace tolvane {

class HostProblems {
public:
    struct Problem {
        std::string key;
        HostError error;
        // When the key was reported while absent; replacing the error under
        // the same key keeps it.
        common::WallTime since;
    };

    explicit HostProblems(const common::Clock& clock = common::systemClock());
    HostProblems(const HostProblems&) = delete;
    HostProblems& operator=(const HostProblems&) = delete;

    // Records `error` under `key` (replacing the error of an existing entry
    // in place); calls onChange when the list changed.
    void report(const std::string& key, const HostError& error);
    // Removes every problem under `key`; calls onChange when one was removed.
    void clear(std::string_view key);

    // A copy of the list, oldest first.
    std::vector<Problem> current() const;
    // The error of the first problem under `key`.
    std::optional<HostError> error(std::string_view key) const;
    // The oldest problem's one-line form, and "(N more problem[s] in the
    // log.)" when there are more; none when the list is empty.
    std::optional<std::string> summary() const;

    // The key of a port problem: "tcp:47989", "udp:48111".
    static std::string portKey(std::uint16_t port, HostError::Transport transport);

    // Called without arguments after a change, outside the lock, on the
    // thread that reported or cleared.
    std::function<void()> onChange() const;
    void setOnChange(std::function<void()> callback);

private:
    void changed();

    const common::Clock& clock_;
    mutable std::mutex mutex_;
    std::vector<Problem> problems_;
    std::function<void()> onChange_;
};

}  // namespace tolvane
