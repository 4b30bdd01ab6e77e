#pragma once
// Declares user activity for remote input so that the computer does not idle
// or start its screen saver: at most once every 5 seconds, through the
// platform's power assertions given at construction.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

#include "common/Status.h"

namespace tolvane {

namespace platform {
class PowerAssertions;
}

class UserActivity {
public:
    static constexpr const char* assertionName = "Korvel remote input";
    static constexpr double interval = 5.0;

    // Declares with the assertion identifier in and out.
    using Declare = std::function<common::Status(std::uint32_t& assertion)>;

    // Declares through `power` (none: a declaration does nothing and
    // succeeds).
    explicit UserActivity(std::shared_ptr<platform::PowerAssertions> power);
    explicit UserActivity(Declare declare);

    // `now`: the system uptime in seconds. True when it declared this time,
    // false when the last declaration was less than 5 s ago.
    bool note(double now);
    // Releases the assertion, when one is held.
    void end();
    std::uint32_t assertion() const;

private:
    mutable std::mutex lock_;
    std::uint32_t assertion_ = 0;  // 0: none
    double last_ = -std::numeric_limits<double>::infinity();
    bool failed_ = false;
    Declare declare_;
    std::shared_ptr<platform::PowerAssertions> power_;
};

}  // namespace tolvane
