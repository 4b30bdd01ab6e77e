/*
 * Checks the pairing code text, the forgiving and the refusing side of Parse, and the tag and
 * lookup derivations. The fixed secret and key below are shared by the tests, and the expected
 * digests are literal values, so a change to a label or to the input layout shows up as a failure.
 */
#include "roamwise/internal/pairing/pairing.h"

#include <gtest/gtest.h>

namespace roamwise::pairing {
namespace {

using common::Bytes;

// The letters A to P stand for the values 0 to 15, packed five bits each into ten bytes.
const Bytes secret = *common::fromHex("003aa9f734b341bbe8c5");  // ABCDEFGHIJKLMNOP
const Bytes macKey = *common::fromHex("6bc3822a2aa7f4e6981d6538692b3cdf3e6df9eea6ed269eb41d93c22757b75a");

TEST(Pairing, CodeText) {
    EXPECT_EQ(Code(secret), "ABCD-EFGH-IJKL-MNOP");
    EXPECT_EQ(Code(*common::fromHex("ffeeddccbbaa99887766")), "77XN-3TF3-VKMY-Q53G");
    for (int i = 0; i < 20; ++i) {
        const Bytes s = NewSecret();
        ASSERT_EQ(s.size(), SecretSize);
        const std::string code = Code(s);
        EXPECT_EQ(code.size(), 19u);
        // A fresh secret must survive the trip through text and back, whatever bytes it holds.
        EXPECT_EQ(Parse(code).value, s) << code;
    }
    // Three bytes are 24 bits: four full letters and a fifth, G, holding the last four bits 0011
    // padded with a zero.
    EXPECT_EQ(Code(Bytes{1, 2, 3}), "AEBA-G");  // shorter secrets end in a shorter group
}

TEST(Pairing, ParseForgivesTypingSlips) {
    const char* typed[] = {
        "ABCD-EFGH-IJKL-MNOP",
        "abcd efgh ijkl mnop",
        "ABCDEFGHIJKLMNOP",
        " a-b-c-d efgh\r\nijkl mnop ",
        "A8CD-EFGH-1JKL-MN0P",               // 8, 1 and 0 for B, I and O
        "abcd-efgh-\xC4\xB1jkl-mnop",        // dotless i upper-cases to I
    };
    for (const char* t : typed) {
        auto r = Parse(t);
        ASSERT_TRUE(r.ok()) << t << ": " << r.err;
        EXPECT_EQ(r.value, secret) << t;
    }
}

TEST(Pairing, ParseRefusesWhatIsNotACode) {
    const char* bad[] = {
        "ABCD-EFGH-IJKL-MNO",    // 15 characters
        "ABCD-EFGH-IJKL-MNOPQ",  // 17
        "ABCD-EFGH-IJKL-MNOPQRST",
        "ABCD-EFGH-IJKL-MNO9",   // 9 is not in the alphabet
        "ABCD-EFGH-IJKL-MNO=",
        "ABCD_EFGH_IJKL_MNOP",
        "ABCD-EFGH-IJKL-MN\xC3\x96P",
        "ABCD-EFGH-IJKL-MN\xFFP",
        "",
    };
    // Every kind of bad input gives the same error value: wrong length, a foreign character or a
    // broken UTF-8 byte.
    for (const char* t : bad) EXPECT_EQ(Parse(t).err, ErrBadCode) << t;
    EXPECT_EQ(ErrBadCode.text(),
              "that pairing code doesn't look right: it is 16 letters and digits, like ABCD-EFGH-JKLM-NPQR");
}

TEST(Pairing, TagsAndLookup) {
    const auto tag = Tag(secret, "host", macKey);
    EXPECT_EQ(common::hex(tag), "de5a6c98a41a0bc4295965edd36acbaaf3da3e6429e9a0fab99c14ea3fd4f849");
    EXPECT_TRUE(Check(secret, "host", macKey, tag));
    EXPECT_FALSE(Check(secret, "client", macKey, tag));  // the other role
    // A tag cut to 31 bytes must fail even though all its bytes match.
    EXPECT_FALSE(Check(secret, "host", macKey, common::ByteView(tag).first(31)));
    EXPECT_FALSE(Check(secret, "host", Bytes(32, 1), tag));
    // This secret differs from the real one in a single bit of its last byte.
    EXPECT_FALSE(Check(*common::fromHex("00443214c74254b635ce"), "host", macKey, tag));
    EXPECT_EQ(Lookup(secret), "50f8117e0d7112b400d6421c256a6267");
    EXPECT_NE(Lookup(secret), Lookup(NewSecret()));
}

}  // namespace
}  // namespace roamwise::pairing
