// Golden values: what the reference standard library prints for the same input.

#include "roamwise/internal/gocompat/time.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace roamwise::gocompat {
namespace {

// One instant written at one offset: the UTC second, the offset in seconds east of UTC, and the
// exact text expected.
struct FormatCase {
    long long seconds;
    int offset;
    const char* text;
};

// Seven instants, each at the same four offsets. The offsets with half and three-quarter hours
// exercise the minutes and the sign: -19800 s is 5 h 30 min west, 20700 s is 5 h 45 min east. The
// instants sit on edges where the offset moves the date, such as 0001-01-01, which becomes a day
// in year 0000 at -05:30.
const FormatCase formatCases[] = {
{0LL, 0, "1970-01-01T00:00:00Z"},
{0LL, 3600, "1970-01-01T01:00:00+01:00"},
{0LL, -19800, "1969-12-31T18:30:00-05:30"},
{0LL, 20700, "1970-01-01T05:45:00+05:45"},
{1767225600LL, 0, "2026-01-01T00:00:00Z"},
{1767225600LL, 3600, "2026-01-01T01:00:00+01:00"},
{1767225600LL, -19800, "2025-12-31T18:30:00-05:30"},
{1767225600LL, 20700, "2026-01-01T05:45:00+05:45"},
{1767236645LL, 0, "2026-01-01T03:04:05Z"},
{1767236645LL, 3600, "2026-01-01T04:04:05+01:00"},
{1767236645LL, -19800, "2025-12-31T21:34:05-05:30"},
{1767236645LL, 20700, "2026-01-01T08:49:05+05:45"},
{-1LL, 0, "1969-12-31T23:59:59Z"},
{-1LL, 3600, "1970-01-01T00:59:59+01:00"},
{-1LL, -19800, "1969-12-31T18:29:59-05:30"},
{-1LL, 20700, "1970-01-01T05:44:59+05:45"},
{951782400LL, 0, "2000-02-29T00:00:00Z"},
{951782400LL, 3600, "2000-02-29T01:00:00+01:00"},
{951782400LL, -19800, "2000-02-28T18:30:00-05:30"},
{951782400LL, 20700, "2000-02-29T05:45:00+05:45"},
{4102444799LL, 0, "2099-12-31T23:59:59Z"},
{4102444799LL, 3600, "2100-01-01T00:59:59+01:00"},
{4102444799LL, -19800, "2099-12-31T18:29:59-05:30"},
{4102444799LL, 20700, "2100-01-01T05:44:59+05:45"},
{-62135596800LL, 0, "0001-01-01T00:00:00Z"},
{-62135596800LL, 3600, "0001-01-01T01:00:00+01:00"},
{-62135596800LL, -19800, "0000-12-31T18:30:00-05:30"},
{-62135596800LL, 20700, "0001-01-01T05:45:00+05:45"},
};

TEST(Time, FormatRFC3339Golden) {
    for (const auto& c : formatCases) {
        // The fraction of the second is dropped, not rounded.
        const UnixTime t{c.seconds, 999999999};
        // This overload works on seconds and nanoseconds directly, so it covers every row,
        // including year 1.
        EXPECT_EQ(FormatRFC3339(t, c.offset), c.text) << c.seconds << " " << c.offset;
        // A system_clock that counts 64-bit nanoseconds reaches back only to 1677, so wall() would
        // clamp the year 1 rows and print another date. The limit still lets the rows at -1
        // through.
        if (c.seconds > -1000000000LL) {
            // The rows at -1 are the hard ones here: -1 s plus 999999999 ns is one nanosecond
            // before the epoch. The seconds must be floored to give 23:59:59; truncating toward
            // zero would give 1970-01-01T00:00:00Z.
            EXPECT_EQ(FormatRFC3339(t.wall(), c.offset), c.text);
        }
    }
}

TEST(Time, FormatLocalUsesTheZoneOffset) {
    const char* old = std::getenv("TZ");
    // Copied before the first setenv, since the pointer from getenv may no longer be valid once
    // the variable changes.
    const std::string saved = old ? old : "";
    setenv("TZ", "Europe/Berlin", 1);
    // Makes the C library read TZ again; without it the conversion could go on using the previous
    // zone.
    tzset();
    const auto t = UnixTime{1767225600, 0}.wall();    // winter: +01:00
    const auto s = UnixTime{1782864000, 0}.wall();    // summer: +02:00
    const std::string winter = FormatRFC3339Local(t), summer = FormatRFC3339Local(s);
    setenv("TZ", "UTC", 1);
    tzset();
    const std::string utc = FormatRFC3339Local(t);
    // TZ is shared by the whole process, so it is put back before the checks and the skip below,
    // either of which can end or fail the test. A variable that was unset is removed again.
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
    // Without a zone database the name Europe/Berlin falls back to UTC, which shows as midnight
    // with Z.
    if (winter == "2026-01-01T00:00:00Z") GTEST_SKIP() << "no time zone data";
    EXPECT_EQ(winter, "2026-01-01T01:00:00+01:00");
    EXPECT_EQ(summer, "2026-07-01T02:00:00+02:00");
    // A zone at offset zero writes Z.
    EXPECT_EQ(utc, "2026-01-01T00:00:00Z");
}

// err is compared for each row; seconds and nanos count only when parsing succeeds, so their
// values in failing rows are placeholders.
struct TimeParseCase {
    const char* in;
    long long seconds;
    int nanos;
    const char* err;
};

// \042 is the octal escape for a double quote. An offset is subtracted to reach UTC:
// 03:04:05+01:00 gives 1767323045 - 3600 = 1767319445. A misshapen input is reported with the rest
// of the text and the layout element it failed on, a well-shaped one with the field out of range.
// A tenth fraction digit is dropped.
const TimeParseCase timeParseCases[] = {
{"2026-01-02T03:04:05Z", 1767323045LL, 0, ""},
{"2026-01-02T03:04:05+01:00", 1767319445LL, 0, ""},
{"2026-01-02T03:04:05-05:30", 1767342845LL, 0, ""},
{"2026-01-02T03:04:05.123456789Z", 1767323045LL, 123456789, ""},
{"2026-01-02T03:04:05.5+01:00", 1767319445LL, 500000000, ""},
{"2024-02-29T00:00:00Z", 1709164800LL, 0, ""},
{"2023-02-29T00:00:00Z", -62135596800LL, 0, "parsing time \0422023-02-29T00:00:00Z\042: day out of range"},
{"2026-13-01T00:00:00Z", -62135596800LL, 0, "parsing time \0422026-13-01T00:00:00Z\042: month out of range"},
{"2026-01-02 03:04:05Z", -62135596800LL, 0, "parsing time \0422026-01-02 03:04:05Z\042 as \0422006-01-02T15:04:05Z07:00\042: cannot parse \042 03:04:05Z\042 as \042T\042"},
{"2026-01-02T03:04:05", -62135596800LL, 0, "parsing time \0422026-01-02T03:04:05\042 as \0422006-01-02T15:04:05Z07:00\042: cannot parse \042\042 as \042Z07:00\042"},
{"2026-01-02T24:00:00Z", -62135596800LL, 0, "parsing time \0422026-01-02T24:00:00Z\042: hour out of range"},
{"2026-01-02T03:04:60Z", -62135596800LL, 0, "parsing time \0422026-01-02T03:04:60Z\042: second out of range"},
{"2026-01-02T03:04:05z", -62135596800LL, 0, "parsing time \0422026-01-02T03:04:05z\042 as \0422006-01-02T15:04:05Z07:00\042: cannot parse \042z\042 as \042Z07:00\042"},
{"0001-01-01T00:00:00Z", -62135596800LL, 0, ""},
{"", -62135596800LL, 0, "parsing time \042\042 as \0422006-01-02T15:04:05Z07:00\042: cannot parse \042\042 as \0422006\042"},
{"garbage", -62135596800LL, 0, "parsing time \042garbage\042 as \0422006-01-02T15:04:05Z07:00\042: cannot parse \042garbage\042 as \0422006\042"},
{"2026-01-02T03:04:05+0100", -62135596800LL, 0, "parsing time \0422026-01-02T03:04:05+0100\042 as \0422006-01-02T15:04:05Z07:00\042: cannot parse \042+0100\042 as \042Z07:00\042"},
{"2026-01-02T03:04:05.1234567891Z", 1767323045LL, 123456789, ""},
};

TEST(Time, ParseRFC3339Golden) {
    for (const auto& c : timeParseCases) {
        auto r = ParseRFC3339(c.in);
        // Compared for successes too, so an unexpected error fails here even though the block
        // below is then skipped.
        EXPECT_EQ(r.err.text(), c.err) << c.in;
        if (r.ok()) {
            EXPECT_EQ(r.value.seconds, c.seconds) << c.in;
            EXPECT_EQ(r.value.nanos, c.nanos) << c.in;
        }
    }
}

TEST(Time, RoundTrip) {
    // Zero nanoseconds, because formatting drops the fraction and any other value could not come
    // back equal.
    const UnixTime t{1767323045, 0};
    // At 19800 the text reads 08:34:05+05:30, and parsing has to take the offset off again.
    EXPECT_EQ(ParseRFC3339(FormatRFC3339(t, 19800)).value, t);
    EXPECT_EQ(ParseRFC3339(FormatRFC3339(t.wall())).value, t);
}

}  // namespace
}  // namespace roamwise::gocompat
