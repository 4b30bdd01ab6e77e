/*
 * Converts between instants and RFC 3339 text. A UnixTime holds seconds since 1970 and a
 * nanosecond part, and is the common form: formatting shifts it by the offset and splits it into
 * calendar fields, while parsing builds it from the fields and takes the offset away. Both
 * directions rest on a pair of day-count functions that are inverses of each other. Errors quote
 * the input through QuoteForTime.
 */
#include "roamwise/internal/gocompat/time.h"

#include <ctime>
#include <limits>

#include "roamwise/internal/gocompat/utf8.h"

namespace roamwise::gocompat {

namespace {

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the very end.
    y -= m <= 2;
    // Splits time into eras of 400 years, each 146097 days long. The -399 makes the division round
    // down for negative years.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 the year is 1969, era 4, year of era 369 and day of year 306, so doe is
    // 135080; 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + std::int64_t(doe) - 719468;
}

// The inverse of daysFromCivil, with the same March-based years, so a change to one needs the
// matching change in the other.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    // Takes the leap days out of doe before dividing by 365; otherwise the last days of an era
    // would land in a later year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = std::int64_t(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool isLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysIn(int month, std::int64_t year) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && isLeap(year)) return 29;
    return days[month - 1];
}

void pad(std::string& out, std::int64_t v, int width) {
    // Pads the digits without the sign, so -5 at width 4 becomes "-0005".
    std::string digits = std::to_string(v < 0 ? -v : v);
    if (v < 0) out.push_back('-');
    for (int i = int(digits.size()); i < width; ++i) out.push_back('0');
    out += digits;
}

// Rounds down where C++ rounds toward zero. One second before 1970 must fall on day -1, with 86399
// seconds left, not on day 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

std::string QuoteForTime(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\"";
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80 || c < ' ') {
            const auto [r, size] = utf8::DecodeRune(s.substr(i));
            std::size_t width = size;
            if (r == utf8::RuneError) {
                width = 1;
                // A bad byte and a genuine U+FFFD both decode to RuneError, so the raw bytes
                // decide whether one byte or three are consumed.
                if (s.substr(i, 3) == "\xEF\xBF\xBD") width = 3;
            }
            for (std::size_t j = 0; j < width; ++j) {
                const auto b = static_cast<unsigned char>(s[i + j]);
                out += "\\x";
                out.push_back(hex[b >> 4]);
                out.push_back(hex[b & 0xF]);
            }
            i += width;
        } else {
            if (c == '"' || c == '\\') out.push_back('\\');
            out.push_back(char(c));
            ++i;
        }
    }
    out.push_back('"');
    return out;
}

WallTime UnixTime::wall() const {
    using namespace std::chrono;
    // The spare second leaves room for nanos. With a 64-bit rep the bound is 9223372035 seconds,
    // and times beyond it clamp to the ends of WallTime.
    constexpr std::int64_t maxSec = std::numeric_limits<WallTime::rep>::max() / 1000000000 - 1;
    if (seconds > maxSec) return WallTime::max();
    if (seconds < -maxSec) return WallTime::min();
    return WallTime(duration_cast<WallTime::duration>(std::chrono::seconds(seconds) + nanoseconds(nanos)));
}

UnixTime UnixTime::from(WallTime t) {
    using namespace std::chrono;
    const std::int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    // Rounding down keeps nanos between 0 and 999999999 before 1970 too: -1 ns becomes second -1
    // with nanos 999999999.
    const std::int64_t s = floorDiv(ns, 1000000000);
    return UnixTime{s, std::int32_t(ns - s * 1000000000)};
}

// Writes whole seconds; t.nanos does not appear in the output.
std::string FormatRFC3339(UnixTime t, int offsetSeconds) {
    const std::int64_t local = t.seconds + offsetSeconds;
    const std::int64_t days = floorDiv(local, 86400);
    const std::int64_t secOfDay = local - days * 86400;
    std::int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    std::string out;
    out.reserve(25);
    pad(out, y, 4);
    out.push_back('-');
    pad(out, m, 2);
    out.push_back('-');
    pad(out, d, 2);
    out.push_back('T');
    pad(out, secOfDay / 3600, 2);
    out.push_back(':');
    pad(out, secOfDay / 60 % 60, 2);
    out.push_back(':');
    pad(out, secOfDay % 60, 2);
    if (offsetSeconds == 0) {
        out.push_back('Z');
    } else {
        int zone = offsetSeconds / 60;
        // The sign is taken before the split into hours and minutes: -1800 seconds is "-00:30",
        // whose hour part of zero could not carry it.
        out.push_back(zone < 0 ? '-' : '+');
        if (zone < 0) zone = -zone;
        pad(out, zone / 60, 2);
        out.push_back(':');
        pad(out, zone % 60, 2);
    }
    return out;
}

std::string FormatRFC3339(WallTime t, int offsetSeconds) { return FormatRFC3339(UnixTime::from(t), offsetSeconds); }
std::string FormatRFC3339(WallTime t) { return FormatRFC3339(t, 0); }

std::string FormatRFC3339Local(WallTime t) {
    const UnixTime u = UnixTime::from(t);
    const std::time_t tt = std::time_t(u.seconds);
    std::tm tm{};
    int offset = 0;
    // The offset is the one in force at that instant, so daylight saving time is respected. If the
    // lookup fails, the offset stays 0 and the text ends in Z.
    if (localtime_r(&tt, &tm)) offset = int(tm.tm_gmtoff);
    return FormatRFC3339(u, offset);
}

Result<UnixTime> ParseRFC3339(std::string_view s) {
    // Kept because s is shortened later, while errors quote the whole input.
    const std::string_view orig = s;
    auto fail = [&](std::string_view value, std::string_view elem) {
        return Result<UnixTime>(Error::New("parsing time " + QuoteForTime(orig) + " as " + QuoteForTime(kLayout) +
                                           ": cannot parse " + QuoteForTime(value) + " as " + QuoteForTime(elem)));
    };
    auto range = [&](std::string_view what) {
        return Result<UnixTime>(Error::New("parsing time " + QuoteForTime(orig) + ": " + std::string(what) +
                                           " out of range"));
    };
    // -1: not two (or four) digits; otherwise the number.
    auto digits = [](std::string_view d) {
        int x = 0;
        for (char c : d) {
            if (c < '0' || c > '9') return -1;
            x = x * 10 + (c - '0');
        }
        return x;
    };
    if (s.size() < 4) return fail(s, "2006");
    // Length is checked before digits is called, since it accepts a short piece. The checks must
    // also stay in this order: each one ensures that the next substr starts no later than the end
    // of s, beyond which it would throw.
    const int year = digits(s.substr(0, 4));
    if (year < 0) return fail(s, "2006");
    if (s.size() < 5 || s[4] != '-') return fail(s.substr(4), "-");
    const int month = s.size() < 7 ? -1 : digits(s.substr(5, 2));
    if (month < 0) return fail(s.substr(5), "01");
    if (month < 1 || month > 12) return range("month");
    if (s.size() < 8 || s[7] != '-') return fail(s.substr(7), "-");
    const int day = s.size() < 10 ? -1 : digits(s.substr(8, 2));
    if (day < 0) return fail(s.substr(8), "02");
    if (s.size() < 11 || s[10] != 'T') return fail(s.substr(10), "T");
    const int hour = s.size() < 13 ? -1 : digits(s.substr(11, 2));
    if (hour < 0) return fail(s.substr(11), "15");
    if (hour > 23) return range("hour");
    if (s.size() < 14 || s[13] != ':') return fail(s.substr(13), ":");
    const int minute = s.size() < 16 ? -1 : digits(s.substr(14, 2));
    if (minute < 0) return fail(s.substr(14), "04");
    if (minute > 59) return range("minute");
    if (s.size() < 17 || s[16] != ':') return fail(s.substr(16), ":");
    const int second = s.size() < 19 ? -1 : digits(s.substr(17, 2));
    if (second < 0) return fail(s.substr(17), "05");
    if (second > 59) return range("second");
    s.remove_prefix(19);

    std::int32_t nanos = 0;
    // A point without a digit after it is left in s and fails as a bad zone.
    if (s.size() >= 2 && s[0] == '.' && s[1] >= '0' && s[1] <= '9') {
        std::size_t n = 1;
        // Hides the lambda of the same name inside this block.
        int digits = 0;
        std::int64_t scale = 100000000;
        while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
            // ".5" adds 5 * 100000000. Digits after the ninth are consumed but dropped, not
            // rounded.
            if (digits < 9) {
                nanos += std::int32_t((s[n] - '0') * scale);
                scale /= 10;
            }
            ++digits;
            ++n;
        }
        s.remove_prefix(n);
    }
    std::int64_t offset = 0;
    if (s != "Z") {
        if (s.size() != 6) return fail(s, "Z07:00");
        const int hh = digits(s.substr(1, 2));
        const int mm = digits(s.substr(4, 2));
        if (hh < 0 || hh > 23 || mm < 0 || mm > 59 || !((s[0] == '-' || s[0] == '+') && s[3] == ':'))
            return fail(s, "Z07:00");
        offset = (hh * 60 + mm) * 60;
        if (s[0] == '-') offset = -offset;
    }
    // Waits until here because the limit depends on month and year, so a malformed zone is
    // reported before a day such as February 30.
    if (day < 1 || day > daysIn(month, year)) return range("day");
    UnixTime t;
    // The fields are local time, so the offset is subtracted: "+05:30" takes off 19800 seconds to
    // reach UTC.
    t.seconds = daysFromCivil(year, unsigned(month), unsigned(day)) * 86400 + hour * 3600 + minute * 60 + second -
                offset;
    t.nanos = nanos;
    return t;
}

}  // namespace roamwise::gocompat
