#pragma once
// Text helpers that the standard library lacks.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

std::vector<std::string> split(std::string_view text, char separator, bool keepEmpty = true);
std::string_view trim(std::string_view text);  // ASCII white space
// A number as its shortest decimal text with at least one fractional digit
// (7.0, 12.5).
std::string shortestDecimal(double value);
// The text cut at every line break as Unicode counts them: LF, CR, CR LF
// (one break), VT, FF, NEL, LS and PS. Empty lines are kept; the pieces
// point into `text`.
std::vector<std::string_view> splitLines(std::string_view text);
std::string join(const std::vector<std::string>& parts, std::string_view separator);
std::string toLowerAscii(std::string_view text);
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);
// `text` as a number of ASCII digits alone (no sign, no space), or nothing
// when it is empty, holds anything else or is above `max`.
std::optional<std::int64_t> parseDigits(std::string_view text,
                                        std::int64_t max = std::numeric_limits<std::int64_t>::max());
// `text` as a decimal integer: an optional "+" or "-", then ASCII digits (no
// space); nothing when it is empty, holds anything else or lies outside
// [min, max]. "-0" is 0.
std::optional<std::int64_t> parseInteger(std::string_view text,
                                         std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                                         std::int64_t max = std::numeric_limits<std::int64_t>::max());
// True when `text` is well-formed UTF-8.
bool isValidUtf8(std::string_view text);
// Replaces every byte that does not begin a well-formed UTF-8 sequence by
// U+FFFD.
std::string sanitizeUtf8(std::string_view text);
// Longest prefix of at most `maxBytes` bytes that does not split a character.
std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes);
// Whether arrays and objects in a JSON text nest at most `depth` levels
// deep (brackets inside strings not counted); read before the text is
// parsed, so that a parser never builds what lies deeper.
bool jsonNestsAtMost(std::string_view text, int depth);
// The text as one single-quoted word of a POSIX shell: every ' becomes '\''.
std::string shellQuoted(std::string_view text);
// A plain network interface name: 1 to 15 bytes of letters, digits and
// "_.:@-", not starting with '-' (nothing a program could read as an option
// or a path).
bool isInterfaceName(std::string_view name);
// UTF-8 to UTF-16 code units; ill-formed bytes become U+FFFD.
std::u16string toUtf16(std::string_view text);
// Appends the UTF-8 encoding of one code point.
void appendUtf8(std::string& out, char32_t c);
// UTF-16 code units to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string fromUtf16(std::u16string_view text);

}  // namespace common
