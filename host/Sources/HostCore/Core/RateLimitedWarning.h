#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/Clock.h"

namespace tolvane {

// A warning that a flood could repeat without end (failed TLS handshakes,
// refused certificates): the first is logged at once, later ones at most
// once per interval, with how many were not logged since the last line.
class RateLimitedWarning {
public:
    static constexpr common::Duration defaultInterval = std::chrono::seconds(60);

    RateLimitedWarning(std::string category, const common::Clock& clock, common::Duration interval = defaultInterval);
    // Logs `line` now, or counts it for the next line.
    void warn(const std::string& line);
    // Lines not logged so far (since the last one that was).
    std::uint64_t held() const;

private:
    const std::string category_;
    const common::Clock& clock_;
    const common::Duration interval_;
    mutable std::mutex lock_;
    std::optional<common::SteadyTime> next_;
    std::uint64_t held_ = 0;
};

}  // namespace tolvane
