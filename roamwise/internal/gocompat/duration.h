#pragma once
// Durations as the agent writes and reads them: "1h15m30.5s", "250ms",
// "500µs", "0s".

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "roamwise/internal/gocompat/errors.h"

namespace roamwise::gocompat {

// Signed 64-bit nanoseconds.
using Duration = std::chrono::nanoseconds;

// Hours, minutes and seconds with a fraction for a second or more
// ("72h3m0.5s"); below a second the largest of ms, µs (U+00B5) and ns that
// keeps an integer part ("1.5ms", "999ns"); "0s" for zero.
std::string DurationString(Duration d);

// A sequence of decimal numbers, each with an optional fraction and a unit
// (ns, us, µs, μs, ms, s, m, h), with an optional sign: "300ms", "-1.5h",
// "2h45m". "0" alone is zero. Errors read `time: invalid duration "x"`,
// `time: missing unit in duration "1"` or
// `time: unknown unit "d" in duration "1d"`.
Result<Duration> ParseDuration(std::string_view s);

// Rounds halfway values away from zero; m <= 0 returns d unchanged.
Duration RoundDuration(Duration d, Duration m);
// Rounds toward zero to a multiple of m; m <= 0 returns d unchanged.
Duration TruncateDuration(Duration d, Duration m);

}  // namespace roamwise::gocompat
