// Golden values: what the reference standard library gives for the same input.

#include "roamwise/internal/gocompat/strings.h"

#include <gtest/gtest.h>

namespace roamwise::gocompat {
namespace {

struct TrimCase {
    const char* in;
    const char* out;
};

// U+200B is not white space and stays. An invalid byte stops the trim on its side, so the blank
// before the last \377 survives.
const TrimCase trimCases[] = {
{"", ""},
{"  a b  ", "a b"},
{"\011\012\013\014\015 x \015\012", "x"},
{"\302\205x\302\240", "x"},
{"\343\200\200x\342\200\251", "x"},
{"\342\200\213x", "\342\200\213x"},
{"\377x \377", "\377x \377"},
{" \302", "\302"},
{"\341\232\200\342\200\200a\342\200\212\342\200\257\342\201\237", "a"},
};

TEST(Strings, TrimSpaceGolden) {
    for (const auto& c : trimCases) EXPECT_EQ(TrimSpace(c.in), c.out) << c.in;
}

struct Base64Case {
    const char* in;
    // Compared only when ok is true; a refused row may hold any text here.
    const char* out;
    bool ok;
};

// "QR" gives "A" just as "QQ" does: Q is 010000 and R is 010001, the first eight bits are
// 01000001, and the last four are dropped.
const Base64Case base64Cases[] = {
{"", "", true},
{"QQ", "A", true},
{"QR", "A", true},
{"QUI", "AB", true},
{"QUJD", "ABC", true},
{"Q", "", false},
{"QUJDRA", "ABCD", true},
{"QU\012JD", "ABC", true},
{"QUJD\015\012", "ABC", true},
{"QU=", "", false},
{"QUJD==", "ABC", false},
{"-_-_", "\373\377\277", true},
{"+/", "", false},
{"QUJ D", "", false},
};

TEST(Strings, RawURLBase64Golden) {
    for (const auto& c : base64Cases) {
        const auto r = DecodeRawURLBase64(c.in);
        EXPECT_EQ(r.has_value(), c.ok) << c.in;
        if (r && c.ok) {
            EXPECT_EQ(common::toString(*r), c.out) << c.in;
        }
    }
}

}  // namespace
}  // namespace roamwise::gocompat
