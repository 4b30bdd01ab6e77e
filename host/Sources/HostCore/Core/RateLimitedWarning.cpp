/*
 * Logs a warning when no interval is running and otherwise only counts it; the next logged line
 * carries that count. One mutex guards the deadline and the count together, and the log call comes
 * after its release, so slow logging does not hold up other callers.
 */
#include "HostCore/Core/RateLimitedWarning.h"

#include <utility>

#include "common/Log.h"

namespace tolvane {

RateLimitedWarning::RateLimitedWarning(std::string category, const common::Clock& clock, common::Duration interval)
    : category_(std::move(category)), clock_(clock), interval_(interval) {}

void RateLimitedWarning::warn(const std::string& line) {
    std::uint64_t more = 0;
    {
        std::lock_guard g(lock_);
        const auto now = clock_.now();
        if (next_ && now < *next_) {
            ++held_;
            return;
        }
        // The interval runs from the last logged line, so a steady flood cannot postpone the next
        // one. With 60 seconds, warnings at 0, 10, 59 and 60 log the first and the last, which
        // reports 2 more.
        next_ = now + interval_;
        more = std::exchange(held_, 0);
    }
    Log::warn(category_, more == 0 ? line : line + " (and " + std::to_string(more) + " more since the last such line)");
}

std::uint64_t RateLimitedWarning::held() const {
    std::lock_guard g(lock_);
    return held_;
}

}  // namespace tolvane
