/*
 * Converts between text and integers, floats and booleans, and quotes strings, with Go's syntax
 * and error texts. Integer parsing runs through parseUint, whose status the public functions turn
 * into an error that quotes the caller's whole input. Float parsing checks the grammar first and
 * leaves the value to strtod_l. Float formatting takes a digit string and a point position from
 * decimalDigits and lays them out with fmtE or fmtF, except for 'f' with a given precision. Range
 * errors carry the limit as their value, so callers must check the error and not only the result.
 */
#include "roamwise/internal/gocompat/strconv.h"

#include <bit>
#include <charconv>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <locale.h>

#include "roamwise/internal/gocompat/utf8.h"

namespace roamwise::gocompat::strconv {

const Error ErrSyntax = Error::New("invalid syntax");
const Error ErrRange = Error::New("value out of range");

namespace {

// Setting bit 0x20 folds ASCII letters only; other characters may change too, so the result is
// good just for comparing with letters.
char lower(char c) { return char(c | 0x20); }

// Builds texts such as: strconv.ParseInt: parsing "x": invalid syntax. The cause is also passed to
// Wrap, not just copied into the text.
Error numError(const char* fn, std::string_view num, const Error& err) {
    return Error::Wrap(std::string("strconv.") + fn + ": parsing " + Quote(num) + ": " + err.text(), err);
}

// Underscores may only separate digits (or follow a base prefix).
bool underscoreOK(std::string_view s) {
    // Holds the kind of the last character: '^' at the start, '0' for a digit or base prefix, '_'
    // for an underscore, '!' for anything else. An underscore needs '0' before it and a digit
    // after it, so "0x_1" and "1_2" pass while "_1", "1__2", "1_" and "1_.5" fail.
    char saw = '^';
    std::size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        if ((s[i] >= '0' && s[i] <= '9') || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
            saw = '0';
            continue;
        }
        if (s[i] == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

// On `range` the value is the largest one the bit size holds; on the other failures it is 0.
struct UintParse {
    std::uint64_t value = 0;
    enum { ok, syntax, range, badBase, badBitSize } status = ok;
};

// The error of a parse that did not give `ok`.
Error parseError(const UintParse& r, const char* fn, std::string_view s, int base, int bitSize) {
    switch (r.status) {
    case UintParse::badBase: return numError(fn, s, Error::New("invalid base " + std::to_string(base)));
    case UintParse::badBitSize: return numError(fn, s, Error::New("invalid bit size " + std::to_string(bitSize)));
    case UintParse::range: return numError(fn, s, ErrRange);
    default: return numError(fn, s, ErrSyntax);
    }
}

// Takes no sign, so "+5" is a syntax error here and ParseInt strips the sign first. Base 0 picks
// the base from the prefix and is the only mode that allows underscores.
UintParse parseUint(std::string_view s, int base, int bitSize) {
    UintParse r;
    if (s.empty()) { r.status = UintParse::syntax; return r; }
    const bool base0 = base == 0;
    const std::string_view s0 = s;
    if (base == 0) {
        base = 10;
        // A prefix counts only with something after it. "0x" therefore falls to octal and fails on
        // the 'x', while "0" becomes an empty octal rest and gives 0.
        if (s[0] == '0') {
            if (s.size() >= 3 && lower(s[1]) == 'b') { base = 2; s.remove_prefix(2); }
            else if (s.size() >= 3 && lower(s[1]) == 'o') { base = 8; s.remove_prefix(2); }
            else if (s.size() >= 3 && lower(s[1]) == 'x') { base = 16; s.remove_prefix(2); }
            else { base = 8; s.remove_prefix(1); }
        }
    } else if (base < 2 || base > 36) {
        r.status = UintParse::badBase;
        return r;
    }
    if (bitSize == 0) bitSize = 64;
    if (bitSize < 0 || bitSize > 64) {
        r.status = UintParse::badBitSize;
        return r;
    }
    // The smallest n whose product with the base no longer fits 64 bits. For base 10 it is
    // 1844674407370955162, and testing n against it before multiplying keeps the product from
    // wrapping.
    const std::uint64_t cutoff = UINT64_MAX / std::uint64_t(base) + 1;
    // 64 bits are handled apart because shifting a 64-bit value by 64 is undefined.
    const std::uint64_t maxVal = bitSize == 64 ? UINT64_MAX : (std::uint64_t(1) << bitSize) - 1;
    bool underscores = false;
    std::uint64_t n = 0;
    for (char c : s) {
        int d;
        if (c == '_' && base0) { underscores = true; continue; }
        if (c >= '0' && c <= '9') d = c - '0';
        else if (lower(c) >= 'a' && lower(c) <= 'z') d = lower(c) - 'a' + 10;
        else { r.status = UintParse::syntax; r.value = 0; return r; }
        if (d >= base) { r.status = UintParse::syntax; r.value = 0; return r; }
        if (n >= cutoff) { r.status = UintParse::range; r.value = maxVal; return r; }
        n *= std::uint64_t(base);
        const std::uint64_t n1 = n + std::uint64_t(d);
        // The first test catches an addition that wraps past 64 bits, the second a value too large
        // for a smaller bit size, such as 256 for 8 bits.
        if (n1 < n || n1 > maxVal) { r.status = UintParse::range; r.value = maxVal; return r; }
        n = n1;
    }
    // The loop skipped underscores without looking at their places, so the original text, prefix
    // included, is checked here.
    if (underscores && !underscoreOK(s0)) { r.status = UintParse::syntax; return r; }
    r.value = n;
    return r;
}

// Length of the longest prefix of `s` that reads as a float literal; 0 when
// none does. Mirrors the accepted grammar exactly (see ParseFloat).
std::size_t floatLiteralLength(std::string_view s, bool& hexOut) {
    std::size_t i = 0;
    bool underscores = false;
    hexOut = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    int base = 10;
    char expChar = 'e';
    // 'e' is a digit in hexadecimal, so the exponent letter there is 'p'.
    if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
        base = 16;
        i += 2;
        expChar = 'p';
        hexOut = true;
    }
    bool sawdot = false, sawdigits = false;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '_') { underscores = true; continue; }
        if (c == '.') {
            // A second point ends the literal: "1.5.2" gives 3, which ParseFloat refuses because
            // it is not the full length.
            if (sawdot) break;
            sawdot = true;
            continue;
        }
        if ((c >= '0' && c <= '9') || (base == 16 && lower(c) >= 'a' && lower(c) <= 'f')) {
            sawdigits = true;
            continue;
        }
        break;
    }
    if (!sawdigits) return 0;
    if (i < s.size() && lower(s[i]) == expChar) {
        ++i;
        // An exponent letter without a digit refuses the whole text instead of falling back to the
        // mantissa: "1e+" gives 0, not 1.
        if (i >= s.size()) return 0;
        if (s[i] == '+' || s[i] == '-') ++i;
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return 0;
        for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i)
            if (s[i] == '_') underscores = true;
    } else if (base == 16) {
        return 0;
    }
    if (underscores && !underscoreOK(s.substr(0, i))) return 0;
    return i;
}

// Folds only `s`, so `prefix` must be given in lower case.
std::size_t commonPrefixLenIgnoreCase(std::string_view s, std::string_view prefix) {
    std::size_t n = std::min(s.size(), prefix.size());
    for (std::size_t i = 0; i < n; ++i)
        if (lower(s[i]) != prefix[i]) return i;
    return n;
}

// Recognises infinities and NaN at the start of `s` and sets `n` to the length matched; the caller
// must check that nothing follows.
bool special(std::string_view s, double& f, std::size_t& n) {
    if (s.empty()) return false;
    int sign = 1;
    std::size_t nsign = 0;
    char c = s[0];
    if (c == '+' || c == '-') {
        if (c == '-') sign = -1;
        nsign = 1;
        s.remove_prefix(1);
        // After a sign only an infinity can match, so "-nan" is not special and later fails as a
        // syntax error.
        c = 'i';
    }
    if (c == 'i' || c == 'I') {
        std::size_t k = commonPrefixLenIgnoreCase(s, "infinity");
        // A partial "infinity" counts as "inf": "infin" matches 3 characters, and the leftover
        // makes ParseFloat refuse it.
        if (k > 3 && k < 8) k = 3;
        if (k == 3 || k == 8) {
            f = sign * HUGE_VAL;
            n = nsign + k;
            return true;
        }
    } else if (c == 'n' || c == 'N') {
        if (commonPrefixLenIgnoreCase(s, "nan") == 3) {
            f = std::nan("");
            n = 3;
            return true;
        }
    }
    return false;
}

// A fixed "C" locale keeps the decimal point a '.' whatever locale the process has set. It is
// created once and kept for the life of the process.
locale_t cLocale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
    return loc;
}

// Decimal digits of a finite, non-negative value: `digits` without a point,
// the point after `dp` of them. `sig` < 0: the fewest digits that read back
// exactly; otherwise rounded to `sig` significant digits (>= 1). Trailing
// zeros are trimmed; zero has no digits.
void decimalDigits(double v, int sig, std::string& digits, int& dp) {
    // Room for every digit asked for, the point and the exponent: a
    // precision has no upper limit.
    std::string buf(std::size_t(std::max(sig, 17)) + 16, '\0');
    // Scientific form gives one digit before the point, so 123.45 prints as "1.2345e+02" and
    // becomes digits "12345" with dp 3.
    auto res = sig < 0 ? std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific)
                       : std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific, sig - 1);
    std::string_view t(buf.data(), std::size_t(res.ptr - buf.data()));
    const auto e = t.find('e');
    digits.clear();
    for (char c : t.substr(0, e))
        if (c != '.') digits.push_back(c);
    int exp = 0;
    // from_chars does not accept a leading '+', so it is stepped over; a '-' is left for it to
    // read.
    std::from_chars(t.data() + e + 1 + (t[e + 1] == '+'), t.data() + t.size(), exp);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    dp = digits.empty() ? 0 : exp + 1;
}

// Writes one digit, `prec` more after the point with zeros for those missing, and an exponent of
// at least two digits. Digits "123" with dp 3 and prec 2 give "1.23e+02". Nothing is rounded here,
// so the digits must already be cut to the precision.
void fmtE(std::string& out, const std::string& d, int dp, int prec, char fmt) {
    out.push_back(d.empty() ? '0' : d[0]);
    if (prec > 0) {
        out.push_back('.');
        for (int i = 1; i <= prec; ++i) out.push_back(i < int(d.size()) ? d[std::size_t(i)] : '0');
    }
    out.push_back(fmt);
    int exp = d.empty() ? 0 : dp - 1;
    out.push_back(exp < 0 ? '-' : '+');
    if (exp < 0) exp = -exp;
    if (exp < 10) out.push_back('0');
    out += std::to_string(exp);
}

void fmtF(std::string& out, const std::string& d, int dp, int prec) {
    if (dp > 0) {
        for (int i = 0; i < dp; ++i) out.push_back(i < int(d.size()) ? d[std::size_t(i)] : '0');
    } else {
        out.push_back('0');
    }
    if (prec > 0) {
        out.push_back('.');
        for (int i = 1; i <= prec; ++i) {
            // Index of the digit at this decimal place; negative means a zero between the point
            // and the first digit. For 0.00123 the digits are "123" and dp is -2, so five places
            // run from index -2 to 2.
            const int j = dp + i - 1;
            out.push_back(j >= 0 && j < int(d.size()) ? d[std::size_t(j)] : '0');
        }
    }
}

}  // namespace

Result<std::uint64_t> ParseUint(std::string_view s, int base, int bitSize) {
    const UintParse r = parseUint(s, base, bitSize);
    if (r.status == UintParse::ok) return r.value;
    return {r.value, parseError(r, "ParseUint", s, base, bitSize)};
}

// Parses the magnitude as unsigned and then applies the signed limits. For 8 bits, "-128" passes,
// while "128" gives 127 and "-129" gives -128, both with a range error.
Result<std::int64_t> ParseInt(std::string_view s, int base, int bitSize) {
    if (s.empty()) return {0, numError("ParseInt", s, ErrSyntax)};
    const std::string_view s0 = s;
    bool neg = false;
    if (s[0] == '+') s.remove_prefix(1);
    else if (s[0] == '-') { neg = true; s.remove_prefix(1); }
    // A range failure is let through, since its value is the unsigned maximum and the checks below
    // clamp it to the signed limit.
    const UintParse un = parseUint(s, base, bitSize);
    if (un.status != UintParse::ok && un.status != UintParse::range)
        return {0, parseError(un, "ParseInt", s0, base, bitSize)};
    if (bitSize == 0) bitSize = 64;
    const std::uint64_t cutoff = std::uint64_t(1) << (bitSize - 1);
    if (!neg && un.value >= cutoff) return {std::int64_t(cutoff - 1), numError("ParseInt", s0, ErrRange)};
    // The limit is built as -(cutoff - 1) - 1 because 2^63 itself does not fit a signed 64-bit
    // value.
    if (neg && un.value > cutoff) return {-std::int64_t(cutoff - 1) - 1, numError("ParseInt", s0, ErrRange)};
    // Negating while still unsigned lets the most negative value through without signed overflow.
    if (neg) return std::int64_t(0 - un.value);
    return std::int64_t(un.value);
}

Result<double> ParseFloat(std::string_view s) {
    double f = 0;
    std::size_t n = 0;
    if (special(s, f, n)) {
        if (n != s.size()) return {0.0, numError("ParseFloat", s, ErrSyntax)};
        // Go's NaN has the lowest payload bit set.
        if (std::isnan(f)) return std::bit_cast<double>(std::uint64_t(0x7FF8000000000001));
        return f;
    }
    bool hex = false;
    n = floatLiteralLength(s, hex);
    // The whole text must match before strtod_l sees it, because strtod also takes leading spaces
    // and hexadecimal without an exponent.
    if (n == 0 || n != s.size()) return {0.0, numError("ParseFloat", s, ErrSyntax)};
    std::string clean;
    clean.reserve(s.size());
    for (char c : s)
        if (c != '_') clean.push_back(c);
    errno = 0;
    char* end = nullptr;
    f = strtod_l(clean.c_str(), &end, cLocale());
    // ERANGE is also set when a value is too small; only overflow to infinity is an error, and a
    // tiny value is returned as rounded.
    if (errno == ERANGE && std::isinf(f)) return {f, numError("ParseFloat", s, ErrRange)};
    return f;
}

// Only these spellings count, so "tRUE" is refused. A failure also yields false, which only the
// error tells from a parsed "false".
Result<bool> ParseBool(std::string_view s) {
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
    return {false, numError("ParseBool", s, ErrSyntax)};
}

std::string Itoa(std::int64_t v) { return std::to_string(v); }
std::string FormatUint(std::uint64_t v) { return std::to_string(v); }

// A negative `prec` asks for the fewest digits that read back as the same value.
std::string FormatFloat(double f, char fmt, int prec) {
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
    std::string out;
    // Tests the sign bit rather than f < 0, so negative zero prints as "-0".
    if (std::signbit(f)) out.push_back('-');
    const double v = std::fabs(f);
    std::string d;
    int dp = 0;
    const bool shortest = prec < 0;
    switch (fmt) {
    case 'e':
    case 'E':
        decimalDigits(v, shortest ? -1 : prec + 1, d, dp);
        fmtE(out, d, dp, shortest ? std::max(int(d.size()) - 1, 0) : prec, fmt);
        return out;
    // Here the precision counts places after the point, not significant digits, so decimalDigits
    // serves only the shortest form and to_chars rounds the other directly.
    case 'f': {
        if (shortest) {
            decimalDigits(v, -1, d, dp);
            fmtF(out, d, dp, std::max(int(d.size()) - dp, 0));
        } else {
            // The integer part has at most 309 digits; then the point and prec digits.
            std::string buf(std::size_t(prec) + 320, '\0');
            auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, prec);
            out.append(buf.data(), res.ptr);
        }
        return out;
    }
    case 'g':
    case 'G': {
        int eprec = prec;
        if (shortest) {
            decimalDigits(v, -1, d, dp);
            // The shortest form switches to an exponent at 6 whatever its digit count: 123456
            // stays as it is, 1234567 becomes "1.234567e+06".
            eprec = 6;
            prec = int(d.size());
        } else {
            if (prec == 0) prec = 1;
            decimalDigits(v, prec, d, dp);
            eprec = prec;
            if (eprec > int(d.size()) && int(d.size()) >= dp) eprec = int(d.size());
        }
        const int exp = dp - 1;
        if (!d.empty() && (exp < -4 || exp >= eprec)) {
            // Drops padding zeros: 1000 at precision 3 has the single digit "1" and prints as
            // "1e+03".
            if (prec > int(d.size())) prec = int(d.size());
            fmtE(out, d, dp, prec - 1, fmt == 'g' ? 'e' : 'E');
            return out;
        }
        // Likewise keeps only real digits after the point, so 1.5 at precision 5 prints as "1.5".
        if (prec > dp) prec = int(d.size());
        fmtF(out, d, dp, std::max(prec - dp, 0));
        return out;
    }
    default:
        return "%" + std::string(1, fmt);
    }
}

bool IsPrint(char32_t r);

namespace {
const char* lowerhex = "0123456789abcdef";

void appendEscapedRune(std::string& buf, char32_t r) {
    // Comes before the printable test, because both characters are printable and would otherwise
    // go out unescaped and break the quoting.
    if (r == '"' || r == '\\') {
        buf.push_back('\\');
        buf.push_back(char(r));
        return;
    }
    if (IsPrint(r)) {
        utf8::AppendRune(buf, r);
        return;
    }
    switch (r) {
    case '\a': buf += "\\a"; return;
    case '\b': buf += "\\b"; return;
    case '\f': buf += "\\f"; return;
    case '\n': buf += "\\n"; return;
    case '\r': buf += "\\r"; return;
    case '\t': buf += "\\t"; return;
    case '\v': buf += "\\v"; return;
    default: break;
    }
    if (r < ' ' || r == 0x7F) {
        buf += "\\x";
        buf.push_back(lowerhex[r >> 4]);
        buf.push_back(lowerhex[r & 0xF]);
        return;
    }
    // Surrogates and values past U+10FFFF are not valid code points, so the replacement character
    // is written in their place.
    if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = 0xFFFD;
    if (r < 0x10000) {
        buf += "\\u";
        for (int s = 12; s >= 0; s -= 4) buf.push_back(lowerhex[r >> s & 0xF]);
    } else {
        buf += "\\U";
        for (int s = 28; s >= 0; s -= 4) buf.push_back(lowerhex[r >> s & 0xF]);
    }
}
}  // namespace

std::string Quote(std::string_view s) {
    std::string buf;
    buf.reserve(s.size() + 2);
    buf.push_back('"');
    while (!s.empty()) {
        const auto [r, width] = utf8::DecodeRune(s);
        // A byte that is not valid UTF-8 is shown as its own value, for example \xff. A real
        // U+FFFD in the text takes three bytes, so the width tells the two apart.
        if (width == 1 && r == utf8::RuneError && static_cast<unsigned char>(s[0]) >= 0x80) {
            buf += "\\x";
            // The cast to unsigned matters where char is signed: a negative value would index
            // outside the digit table.
            buf.push_back(lowerhex[static_cast<unsigned char>(s[0]) >> 4]);
            buf.push_back(lowerhex[static_cast<unsigned char>(s[0]) & 0xF]);
        } else {
            appendEscapedRune(buf, r);
        }
        s.remove_prefix(width);
    }
    buf.push_back('"');
    return buf;
}

}  // namespace roamwise::gocompat::strconv
