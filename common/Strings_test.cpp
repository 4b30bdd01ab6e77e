/*
 * Pins the behaviour of the text helpers, largely through tables of inputs and expected results,
 * with the input printed when a case fails. The parsing tables sit on both sides of the 64-bit
 * limits, and the UTF-8 and UTF-16 tests use text beyond ASCII along with ill-formed input. The
 * UTF-16 table is converted both ways.
 */
#include "common/Strings.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Strings, SplitTrimJoin) {
    EXPECT_EQ(split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(split("a,,b", ',', false), (std::vector<std::string>{"a", "b"}));
    // No separator leaves one part, here an empty one.
    EXPECT_EQ(split("", ','), (std::vector<std::string>{""}));
    EXPECT_EQ(trim("  x y\r\n"), "x y");
    EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
    EXPECT_TRUE(equalsIgnoringAsciiCase("Content-Length", "content-length"));
}

TEST(Strings, ParseDigits) {
    constexpr auto top = std::numeric_limits<std::int64_t>::max();
    // Twenty nines overflow in the multiplication, 9223372036854775808 in adding its last digit,
    // and 2147483648 fits 64 bits but fails against max.
    const struct {
        const char* text;
        std::int64_t max;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"0", top, 0},
        {"007", top, 7},
        {"9223372036854775807", top, top},
        {"9223372036854775808", top, std::nullopt},
        {"99999999999999999999", top, std::nullopt},
        {"2147483647", 2147483647, 2147483647},
        {"2147483648", 2147483647, std::nullopt},
        {"", top, std::nullopt},
        {"+1", top, std::nullopt},
        {"-1", top, std::nullopt},
        {" 1", top, std::nullopt},
        {"1a", top, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseDigits(c.text, c.max), c.expected) << c.text;
}

TEST(Strings, ParseInteger) {
    constexpr auto top = std::numeric_limits<std::int64_t>::max();
    constexpr auto bottom = std::numeric_limits<std::int64_t>::min();
    // The smallest value parses because negative numbers are built downward; one less overflows. A
    // single sign is taken off, so a second one fails as a non-digit. "-0" passes a minimum of 0
    // because it yields plain 0.
    const struct {
        const char* text;
        std::int64_t min, max;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"+5", bottom, top, 5},
        {"-5", bottom, top, -5},
        {"-0", 0, top, 0},
        {"007", bottom, top, 7},
        {"-9223372036854775808", bottom, top, bottom},
        {"-9223372036854775809", bottom, top, std::nullopt},
        {"9223372036854775807", bottom, top, top},
        {"+9223372036854775808", bottom, top, std::nullopt},
        {"-1", 0, top, std::nullopt},
        {"4294967296", 0, 4294967295, std::nullopt},
        {"", bottom, top, std::nullopt},
        {"+", bottom, top, std::nullopt},
        {"-", bottom, top, std::nullopt},
        {"+-1", bottom, top, std::nullopt},
        {"--1", bottom, top, std::nullopt},
        {" 1", bottom, top, std::nullopt},
        {"1 ", bottom, top, std::nullopt},
        {"1e3", bottom, top, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseInteger(c.text, c.min, c.max), c.expected) << c.text;
}

TEST(Strings, JsonNestingIsCountedOutsideStrings) {
    struct Case {
        const char* text;
        int depth;
        bool within;
    };
    const Case cases[] = {
        {"[]", 1, true},
        {"[{}]", 1, false},
        {R"([{"a":1},{"b":"[[[["}])", 2, true},
        {R"([{"a":[1]}])", 2, false},
        {R"(["\"[[["])", 1, true},
        {R"(["\\"[[]])", 1, false},
        {"", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(common::jsonNestsAtMost(c.text, c.depth), c.within);
    }
    // The scan ends at the third bracket, long before the end of the text.
    EXPECT_FALSE(common::jsonNestsAtMost(std::string(500000, '['), 2));
}

TEST(Strings, SplitLinesAtEveryLineBreak) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(splitLines("a\r\nb\nc\rd"), (V{"a", "b", "c", "d"}));
    EXPECT_EQ(splitLines("a\n\nb"), (V{"a", "", "b"}));
    EXPECT_EQ(splitLines("a\r\n"), (V{"a", ""}));
    // The literals are broken up because a hex escape takes in every hex digit that follows: \x85d
    // would be one escape.
    EXPECT_EQ(splitLines("a\vb\fc\xC2\x85" "d\xE2\x80\xA8" "e\xE2\x80\xA9" "f"), (V{"a", "b", "c", "d", "e", "f"}));
    EXPECT_EQ(splitLines("\xE2\x80\xA7x"), (V{"\xE2\x80\xA7x"}));  // not a break
    EXPECT_EQ(splitLines(""), (V{""}));
}

TEST(Strings, Utf8) {
    struct Case { std::string text; bool valid; std::string sanitized; };
    // A bad byte becomes one U+FFFD, so the three bytes of the surrogate give three and the two of
    // the overlong form give two.
    const Case cases[] = {
        {"plain", true, "plain"},
        {"\xC3\xA9\xF0\x9F\x98\x80", true, "\xC3\xA9\xF0\x9F\x98\x80"},
        {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
        {"\xC3", false, "\xEF\xBF\xBD"},
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                   // overlong
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.text;
        EXPECT_EQ(sanitizeUtf8(c.text), c.sanitized) << c.text;
    }
    // Three bytes would cut the last character in half, so it is left out whole; four hold it.
    EXPECT_EQ(utf8Prefix("ab\xC3\xA9", 3), "ab");
    EXPECT_EQ(utf8Prefix("ab\xC3\xA9", 4), "ab\xC3\xA9");
}

TEST(Strings, Utf16) {
    struct Case { std::string utf8; std::u16string utf16; };
    const Case cases[] = {
        {"", u""},
        {"a\xC3\xA9\xE2\x82\xAC", u"a\u00E9\u20AC"},
        {"\xF0\x9F\x98\x80!", u"\xD83D\xDE00!"},  // outside the basic plane: a surrogate pair
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toUtf16(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(fromUtf16(c.utf16), c.utf8) << c.utf8;
    }
    // Ill-formed input stays out of the table above, since U+FFFD doesn't convert back to it.
    EXPECT_EQ(toUtf16("a\xFF"), u"a\uFFFD");
    EXPECT_EQ(fromUtf16(std::u16string(u"x") + char16_t(0xD83D)), "x\xEF\xBF\xBD");  // unpaired
}

}  // namespace
}  // namespace common
