/*
 * Converts nanosecond durations to and from text such as "1h2m3.5s", and rounds or truncates them
 * to a multiple. Formatting and parsing work on an unsigned magnitude with the sign kept apart, so
 * the most negative 64-bit value is covered too. Rounding saturates at the 64-bit limits instead
 * of wrapping.
 */
#include "roamwise/internal/gocompat/duration.h"

#include <limits>

#include "roamwise/internal/gocompat/time.h"

namespace roamwise::gocompat {

namespace {

// Writes digits of the fraction of v (prec digits), dropping trailing zeros
// and the point itself when nothing remains; returns v / 10^prec.
std::uint64_t fmtFrac(std::string& rev, std::uint64_t v, int prec) {
    // Digits arrive lowest first, so leading zeros here are trailing zeros in the text. With v =
    // 1500 and prec = 3, two zeros are skipped, "5" and "." are pushed, and 1 is returned; the
    // reversed result reads "1.5µs".
    bool print = false;
    for (int i = 0; i < prec; ++i) {
        const std::uint64_t digit = v % 10;
        print = print || digit != 0;
        if (print) rev.push_back(char('0' + digit));
        v /= 10;
    }
    if (print) rev.push_back('.');
    return v;
}

void fmtInt(std::string& rev, std::uint64_t v) {
    if (v == 0) {
        rev.push_back('0');
        return;
    }
    while (v > 0) {
        rev.push_back(char('0' + v % 10));
        v /= 10;
    }
}

std::string quote(std::string_view s) { return QuoteForTime(s); }

// 2^63, the magnitude of the smallest int64 and one more than the largest.
constexpr std::uint64_t kTop = std::uint64_t(1) << 63;

}  // namespace

std::string DurationString(Duration d) {
    const std::int64_t n = d.count();
    std::uint64_t u = std::uint64_t(n);
    const bool neg = n < 0;
    // Unsigned negation is defined even for the int64 minimum, which becomes 2^63.
    if (neg) u = 0 - u;
    std::string rev;  // built back to front
    if (u < 1000000000ULL) {
        int prec;
        if (u == 0) return "0s";
        rev.push_back('s');
        if (u < 1000ULL) {
            prec = 0;
            rev.push_back('n');
        } else if (u < 1000000ULL) {
            prec = 3;
            rev += "\xB5\xC2";  // U+00B5, reversed
        } else {
            prec = 6;
            rev.push_back('m');
        }
        u = fmtFrac(rev, u, prec);
        fmtInt(rev, u);
    } else {
        rev.push_back('s');
        u = fmtFrac(rev, u, 9);
        // For 3723.5 s, u is 3723 here: 3 seconds, then 62 minutes give 2 and 1 hour, hence
        // "1h2m3.5s". Once a larger unit is present the smaller ones stay, so 3600 s is "1h0m0s".
        fmtInt(rev, u % 60);
        u /= 60;
        if (u > 0) {
            rev.push_back('m');
            fmtInt(rev, u % 60);
            u /= 60;
            if (u > 0) {
                rev.push_back('h');
                fmtInt(rev, u);
            }
        }
    }
    if (neg) rev.push_back('-');
    return std::string(rev.rbegin(), rev.rend());
}

Result<Duration> ParseDuration(std::string_view s) {
    const std::string_view orig = s;
    auto invalid = [&] { return Result<Duration>(Error::New("time: invalid duration " + quote(orig))); };
    std::uint64_t d = 0;
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // Zero may stand without a unit, signed or not; other numbers need one.
    if (s == "0") return Duration(0);
    if (s.empty()) return invalid();
    while (!s.empty()) {
        std::uint64_t v = 0, f = 0;
        double scale = 1;
        if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
        // leading integer
        std::size_t i = 0;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            // Tested before multiplying, so v * 10 plus a digit cannot wrap the 64 bits.
            if (v > kTop / 10) return invalid();
            v = v * 10 + std::uint64_t(s[i] - '0');
            if (v > kTop) return invalid();
        }
        const bool pre = i > 0;
        s.remove_prefix(i);
        bool post = false;
        if (!s.empty() && s[0] == '.') {
            s.remove_prefix(1);
            bool overflow = false;
            i = 0;
            for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
                // Surplus fraction digits are consumed but dropped. f and scale stop growing
                // together, so their ratio stays right.
                if (overflow) continue;
                if (f > (kTop - 1) / 10) {
                    overflow = true;
                    continue;
                }
                const std::uint64_t y = f * 10 + std::uint64_t(s[i] - '0');
                if (y > kTop) {
                    overflow = true;
                    continue;
                }
                f = y;
                scale *= 10;
            }
            post = i > 0;
            s.remove_prefix(i);
        }
        // Accepts "1.s" and ".5s", but not a point without digits on either side.
        if (!pre && !post) return invalid();
        i = 0;
        // The unit runs to the next digit or point, so "1h30m" splits into "h" and a second round
        // starting at "30m".
        for (; i < s.size(); ++i)
            if (s[i] == '.' || (s[i] >= '0' && s[i] <= '9')) break;
        if (i == 0) return Error::New("time: missing unit in duration " + quote(orig));
        const std::string_view u = s.substr(0, i);
        s.remove_prefix(i);
        std::uint64_t unit;
        if (u == "ns") unit = 1;
        else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") unit = 1000;
        else if (u == "ms") unit = 1000000;
        else if (u == "s") unit = 1000000000ULL;
        else if (u == "m") unit = 60ULL * 1000000000ULL;
        else if (u == "h") unit = 3600ULL * 1000000000ULL;
        else return Error::New("time: unknown unit " + quote(u) + " in duration " + quote(orig));
        if (v > kTop / unit) return invalid();
        v *= unit;
        if (f > 0) {
            // For "1.5h", f is 5 and scale 10, which adds 1.8e12 ns to the 3.6e12 from the integer
            // part. Anything below a nanosecond is cut off.
            v += std::uint64_t(double(f) * (double(unit) / scale));
            if (v > kTop) return invalid();
        }
        // d never exceeds kTop, so the subtraction cannot wrap.
        if (v > kTop - d) return invalid();
        d += v;
    }
    // A negative total may reach 2^63 exactly; a positive one must stay one below.
    if (neg) return Duration(std::int64_t(0 - d));
    if (d > kTop - 1) return invalid();
    return Duration(std::int64_t(d));
}

// Rounds to the nearest multiple of m, with halves going away from zero; a non-positive m leaves d
// unchanged. With m = 5, 7 has remainder 2 and becomes 5, while 8 has remainder 3 and becomes 8 +
// 5 - 3 = 10.
Duration RoundDuration(Duration d, Duration m) {
    const std::int64_t dn = d.count(), mn = m.count();
    if (mn <= 0) return d;
    const auto lessThanHalf = [](std::int64_t x, std::int64_t y) {
        return std::uint64_t(x) + std::uint64_t(x) < std::uint64_t(y);
    };
    const auto wrap = [](std::uint64_t u) { return std::int64_t(u); };
    std::int64_t r = dn % mn;
    if (dn < 0) {
        r = -r;
        if (lessThanHalf(r, mn)) return Duration(dn + r);
        const std::int64_t d1 = wrap(std::uint64_t(dn) - std::uint64_t(mn) + std::uint64_t(r));
        // As r is less than mn, d1 lies below dn unless the sum wrapped; a wrapped result is
        // replaced by the minimum.
        if (d1 < dn) return Duration(d1);
        return Duration(std::numeric_limits<std::int64_t>::min());
    }
    if (lessThanHalf(r, mn)) return Duration(dn - r);
    const std::int64_t d1 = wrap(std::uint64_t(dn) + std::uint64_t(mn) - std::uint64_t(r));
    if (d1 > dn) return Duration(d1);
    return Duration(std::numeric_limits<std::int64_t>::max());
}

Duration TruncateDuration(Duration d, Duration m) {
    if (m.count() <= 0) return d;
    // The remainder takes the sign of d, so this cuts toward zero: with m = 5, 7 gives 5 and -7
    // gives -5.
    return Duration(d.count() - d.count() % m.count());
}

}  // namespace roamwise::gocompat
