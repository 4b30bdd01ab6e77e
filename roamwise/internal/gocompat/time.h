#pragma once
// RFC 3339 time stamps with whole seconds, as the agent writes them
// ("2026-01-02T03:04:05Z", "2026-01-02T04:04:05+01:00"), and reading them
// back (a fraction of a second is accepted when reading).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "roamwise/internal/gocompat/errors.h"

namespace roamwise::gocompat {

using WallTime = std::chrono::system_clock::time_point;

// A calendar instant as Unix seconds and nanoseconds (0..999999999); wide
// enough for any year 0000-9999.
struct UnixTime {
    std::int64_t seconds = 0;
    std::int32_t nanos = 0;

    // Clamped to what a WallTime can hold.
    WallTime wall() const;
    static UnixTime from(WallTime t);
    friend auto operator<=>(const UnixTime&, const UnixTime&) = default;
};

// UTC with the designator Z; the fraction of the second is dropped.
std::string FormatRFC3339(WallTime t);
// With a fixed offset east of UTC in seconds (Z when it is 0).
std::string FormatRFC3339(WallTime t, int offsetSeconds);
// In the process's local time zone, with its offset at that instant.
std::string FormatRFC3339Local(WallTime t);
std::string FormatRFC3339(UnixTime t, int offsetSeconds);

// Strict RFC 3339: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)" with every
// field in range. Errors read `parsing time "x" as
// "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"` or
// `parsing time "x": month out of range`.
Result<UnixTime> ParseRFC3339(std::string_view s);

// Quoting used in time and duration errors: double quotes, with non-ASCII
// and control bytes as \xNN.
std::string QuoteForTime(std::string_view s);

}  // namespace roamwise::gocompat
