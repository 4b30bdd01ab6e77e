#pragma once
// Number and quoting conversions with the agent's text rules (the same
// syntax and output as Go's strconv package).

#include <cstdint>
#include <string>
#include <string_view>

#include "roamwise/internal/gocompat/errors.h"

namespace roamwise::gocompat::strconv {

// The errors a NumError wraps.
extern const Error ErrSyntax;  // "invalid syntax"
extern const Error ErrRange;   // "value out of range"

// Errors read `strconv.ParseInt: parsing "12x": invalid syntax` and wrap
// ErrSyntax or ErrRange. Base 0 takes the prefixes 0x, 0o, 0b and 0 and
// underscores between digits; bitSize 0 means 64. Out of range gives the
// nearest representable value with ErrRange. A base outside 2 to 36 (other
// than 0) gives "invalid base 37", a bit size outside 0 to 64 "invalid bit
// size 65", both with the value 0.
Result<std::int64_t> ParseInt(std::string_view s, int base, int bitSize);
Result<std::uint64_t> ParseUint(std::string_view s, int base, int bitSize);
// Decimal and hexadecimal (with a p exponent) literals, "inf", "infinity"
// and "nan" in any case, underscores between digits. Overflow gives ±Inf
// with ErrRange.
Result<double> ParseFloat(std::string_view s);
// 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
Result<bool> ParseBool(std::string_view s);

std::string Itoa(std::int64_t v);
std::string FormatUint(std::uint64_t v);
inline std::string FormatBool(bool b) { return b ? "true" : "false"; }
// fmt is one of 'e', 'E', 'f', 'g', 'G'; prec -1 gives the fewest digits
// that read back to the same value.
std::string FormatFloat(double f, char fmt, int prec);

// Double-quoted with backslash escapes; printable characters stay as they
// are, bytes of invalid UTF-8 become \xNN.
std::string Quote(std::string_view s);
// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

}  // namespace roamwise::gocompat::strconv
