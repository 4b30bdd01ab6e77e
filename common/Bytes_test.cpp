/*
 * Checks the text encodings against fixed vectors in both directions, then feeds the decoders
 * malformed text that they must refuse. The reader and writer are tested for both byte orders, for
 * the position after a failed read, and against each other.
 */
#include "common/Bytes.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Hex, LowerCaseOutEitherCaseIn) {
    EXPECT_EQ(hex(Bytes{0x0a, 0xff}), "0aff");
    EXPECT_EQ(hex(Bytes{}), "");
    EXPECT_EQ(fromHex("0aFF"), (Bytes{0x0a, 0xff}));
    EXPECT_EQ(fromHex(""), Bytes{});
    EXPECT_FALSE(fromHex("abc"));
    // "zz" fails on its digits and "0g" on the low digit alone, while " 0a" already fails on its
    // odd length.
    EXPECT_FALSE(fromHex("zz"));
    EXPECT_FALSE(fromHex("0g"));
    EXPECT_FALSE(fromHex(" 0a"));
}

// One input with its expected text in each encoding's default form: Base64 and Base32 padded,
// Base64url not.
struct EncodingCase {
    const char* name;
    std::string input;
    std::string base64;
    std::string base64url;
    std::string base32;
};

// RFC 4648 section 10 vectors, plus bytes that differ between the alphabets.
const EncodingCase kCases[] = {
    {"empty", "", "", "", ""},
    {"f", "f", "Zg==", "Zg", "MY======"},
    {"fo", "fo", "Zm8=", "Zm8", "MZXQ===="},
    {"foo", "foo", "Zm9v", "Zm9v", "MZXW6==="},
    {"foob", "foob", "Zm9vYg==", "Zm9vYg", "MZXW6YQ="},
    {"fooba", "fooba", "Zm9vYmE=", "Zm9vYmE", "MZXW6YTB"},
    {"foobar", "foobar", "Zm9vYmFy", "Zm9vYmFy", "MZXW6YTBOI======"},
    {"alphabet", "\xfb\xff\xbf", "+/+/", "-_-_", "7P736==="},
};

TEST(Encodings, RoundTripVectors) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const Bytes in = toBytes(c.input);
        EXPECT_EQ(base64(in), c.base64);
        EXPECT_EQ(base64url(in), c.base64url);
        EXPECT_EQ(base32(in), c.base32);
        EXPECT_EQ(fromBase64(c.base64), in);
        EXPECT_EQ(fromBase64url(c.base64url), in);
        EXPECT_EQ(fromBase32(c.base32), in);
        std::string b32 = c.base32;
        // For the empty case find_last_not_of gives npos, and npos + 1 wraps to 0, so the erase is
        // still valid.
        b32.erase(b32.find_last_not_of('=') + 1);
        EXPECT_EQ(base32(in, Padding::without), b32);
        EXPECT_EQ(fromBase32(b32, Padding::without), in);
    }
}

TEST(Encodings, RejectBadInput) {
    // Among the reasons: "Zg=" is not a multiple of 4, "Zh==" has non-zero trailing bits,
    // "Zg==Zg==" has padding in the middle, and "-_-_" belongs to the other alphabet.
    const char* badBase64[] = {"Zg=", "Z===", "Zh==", "Zm9v!", "Zg==Zg==", "-_-_", "Zm9vYg=a", "===="};
    for (const char* s : badBase64) EXPECT_FALSE(fromBase64(s)) << s;
    EXPECT_FALSE(fromBase64url("Zg==")) << "padding where none is expected";
    EXPECT_FALSE(fromBase64url("Z")) << "a lone character holds no byte";
    EXPECT_FALSE(fromBase64url("+/+/"));
    // "MZ======" leaves the bits 01 after its one byte, and "mzxw6===" is lower case, which the
    // table does not hold.
    const char* badBase32[] = {"MY=====", "MZ======", "mzxw6===", "MZXW6YQ1", "M======="};
    for (const char* s : badBase32) EXPECT_FALSE(fromBase32(s)) << s;
    EXPECT_FALSE(fromBase32("MZX", Padding::without)) << "3 characters leave a dangling group";
}

TEST(ByteReader, ReadsBothByteOrdersAndStopsAtTheEnd) {
    const Bytes data{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    ByteReader r(data);
    EXPECT_EQ(r.be16(), 0x0102);
    EXPECT_EQ(r.le16(), 0x0403);
    EXPECT_EQ(r.be32(), 0x05060708u);
    // Eight of the nine bytes are read, so a two-byte read fails while the one-byte read below
    // still succeeds.
    EXPECT_FALSE(r.be16());
    EXPECT_EQ(r.position(), 8u) << "a failed read does not move";
    EXPECT_EQ(r.u8(), 0x09);
    EXPECT_TRUE(r.atEnd());
    EXPECT_FALSE(r.u8());

    ByteReader r64(data);
    EXPECT_EQ(r64.le64(), 0x0807060504030201ull);
    ByteReader b64(data);
    EXPECT_EQ(b64.be64(), 0x0102030405060708ull);
    EXPECT_FALSE(b64.bytes(2));
    EXPECT_EQ(b64.rest().size(), 1u);
}

TEST(ByteWriter, WritesWhatTheReaderReads) {
    ByteWriter w;
    w.u8(0xAA).be16(0x1234).le16(0x1234).be32(0xDEADBEEF).le32(0xDEADBEEF).be64(1).le64(2).text("hi").zeros(2);
    const Bytes out = w.take();
    ASSERT_EQ(out.size(), 1u + 2 + 2 + 4 + 4 + 8 + 8 + 2 + 2);
    // The first nine bytes show 0x1234 as 1234 and then as 3412, so the byte order is checked
    // without relying on the reader.
    EXPECT_EQ(hex(ByteView(out).first(9)), "aa12343412deadbeef");
    ByteReader r(out);
    r.skip(9);
    EXPECT_EQ(r.le32(), 0xDEADBEEFu);
    EXPECT_EQ(r.be64(), 1u);
    EXPECT_EQ(r.le64(), 2u);
}

}  // namespace
}  // namespace common
