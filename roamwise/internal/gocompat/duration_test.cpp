// Golden values: what the reference standard library prints for the same input.

#include "roamwise/internal/gocompat/duration.h"

#include <gtest/gtest.h>

#include "roamwise/internal/gocompat/time.h"

namespace roamwise::gocompat {
namespace {

// Pairs a nanosecond count with the exact bytes that DurationString must print for it.
struct StringCase {
    long long ns;
    const char* text;
};

// Rows sit on both sides of each change of unit, such as 999 (999ns) and 1000 (1µs). The bytes
// \302\265 are the UTF-8 form of U+00B5. The smallest value is written as a subtraction because
// 9223372036854775808 does not fit a long long, and its text ends in 808 where the largest ends in
// 807.
const StringCase stringCases[] = {
{0LL, "0s"},
{1LL, "1ns"},
{999LL, "999ns"},
{1000LL, "1\302\265s"},
{1500LL, "1.5\302\265s"},
{999999LL, "999.999\302\265s"},
{1000000LL, "1ms"},
{1500000LL, "1.5ms"},
{250000000LL, "250ms"},
{999999999LL, "999.999999ms"},
{1000000000LL, "1s"},
{1500000000LL, "1.5s"},
{59999999999LL, "59.999999999s"},
{60000000000LL, "1m0s"},
{61000000000LL, "1m1s"},
{3600000000000LL, "1h0m0s"},
{4530500000000LL, "1h15m30.5s"},
{90061001000000LL, "25h1m1.001s"},
{-1LL, "-1ns"},
{-1500000000LL, "-1.5s"},
{(-9223372036854775807LL - 1), "-2562047h47m16.854775808s"},
{9223372036854775807LL, "2562047h47m16.854775807s"},
{500000LL, "500\302\265s"},
};

TEST(Duration, StringGolden) {
    for (const auto& c : stringCases) EXPECT_EQ(DurationString(Duration(c.ns)), c.text) << c.ns;
}

// An empty err means the text must parse; ns is checked in failing rows too.
struct DurationParseCase {
    const char* in;
    long long ns;
    const char* err;
};

// \042 is a double quote, and an octal escape stops after three digits, so "\0421\042" is a quoted
// 1. \316\274 is the Greek mu, accepted beside the micro sign. A tenth of a nanosecond is dropped
// to 0, not refused.
const DurationParseCase durationParseCases[] = {
{"0", 0LL, ""},
{"-0", 0LL, ""},
{"+0", 0LL, ""},
{"1h15m30.5s", 4530500000000LL, ""},
{"250ms", 250000000LL, ""},
{"500\302\265s", 500000LL, ""},
{"500\316\274s", 500000LL, ""},
{"500us", 500000LL, ""},
{"1.5h", 5400000000000LL, ""},
{".5s", 500000000LL, ""},
{"5.s", 5000000000LL, ""},
{"-1.5m", -90000000000LL, ""},
{"+3s", 3000000000LL, ""},
{"2h45m", 9900000000000LL, ""},
{"1h1m1s1ms1us1ns", 3661001001001LL, ""},
{"0.000000001s", 1LL, ""},
{"0.0000000001s", 0LL, ""},
{"", 0LL, "time: invalid duration \042\042"},
{"1", 0LL, "time: missing unit in duration \0421\042"},
{"s", 0LL, "time: invalid duration \042s\042"},
{".s", 0LL, "time: invalid duration \042.s\042"},
{"1d", 0LL, "time: unknown unit \042d\042 in duration \0421d\042"},
{"1.2.3s", 0LL, "time: missing unit in duration \0421.2.3s\042"},
{"9223372036854775807ns", 9223372036854775807LL, ""},
{"9223372036854775808ns", 0LL, "time: invalid duration \0429223372036854775808ns\042"},
{"-9223372036854775808ns", (-9223372036854775807LL - 1), ""},
{"2562047h47m16.854775807s", 9223372036854775807LL, ""},
{"2562048h", 0LL, "time: invalid duration \0422562048h\042"},
{"15s", 15000000000LL, ""},
{"1m", 60000000000LL, ""},
{"1e3s", 0LL, "time: unknown unit \042e\042 in duration \0421e3s\042"},
{"- 1s", 0LL, "time: invalid duration \042- 1s\042"},
{"1 s", 0LL, "time: unknown unit \042 s\042 in duration \0421 s\042"},
{"1hs", 0LL, "time: unknown unit \042hs\042 in duration \0421hs\042"},
{"1\377s", 0LL, "time: unknown unit \042\134xffs\042 in duration \0421\134xffs\042"},
};

// Comparing the value in failing rows as well requires refused input to give zero, not a partial
// sum.
TEST(Duration, ParseGolden) {
    for (const auto& c : durationParseCases) {
        auto r = ParseDuration(c.in);
        EXPECT_EQ(r.value.count(), c.ns) << c.in;
        EXPECT_EQ(r.err.text(), c.err) << c.in;
    }
}

TEST(Duration, SumPastTheRangeIsRefused) {
    // Two halves that each fit but together wrap around.
    EXPECT_FALSE(ParseDuration("9223372036854775808ns9223372036854775808ns").ok());
    // Twice 2562047h is about 1.84467384e19 ns, just under 2^64, so an unsigned sum would not wrap
    // here; only a check against the signed limit catches it.
    EXPECT_FALSE(ParseDuration("2562047h2562047h").ok());
}

TEST(Duration, RoundAndTruncate) {
    using namespace std::chrono;
    EXPECT_EQ(RoundDuration(milliseconds(1500), seconds(1)), seconds(2));
    EXPECT_EQ(RoundDuration(milliseconds(1499), seconds(1)), seconds(1));
    EXPECT_EQ(RoundDuration(milliseconds(-1500), seconds(1)), seconds(-2));
    EXPECT_EQ(RoundDuration(milliseconds(-1499), seconds(1)), seconds(-1));
    // Rounding up 9223372036.854775807s would pass the 64-bit range, so the result stays at the
    // maximum.
    EXPECT_EQ(RoundDuration(nanoseconds(INT64_MAX), seconds(1)), nanoseconds(INT64_MAX));
    EXPECT_EQ(RoundDuration(milliseconds(7), nanoseconds(0)), milliseconds(7));
    EXPECT_EQ(TruncateDuration(milliseconds(1999), seconds(1)), seconds(1));
    // Toward zero, not down: -1.999s becomes -1s, where a floor would give -2s.
    EXPECT_EQ(TruncateDuration(milliseconds(-1999), seconds(1)), seconds(-1));
}

}  // namespace
}  // namespace roamwise::gocompat
