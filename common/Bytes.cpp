/*
 * Turns bytes into text and back, and reads integers from a byte view with bounds checks. Base64,
 * Base64url and Base32 share one encoder and one decoder, which differ only by alphabet, bits per
 * character and group length; hex has its own pair. The decoders give nothing at the first fault
 * rather than a partial result. The ByteReader methods all rest on its position, and the
 * fixed-width reads go through take, which moves it only on success.
 */
#include "common/Bytes.h"

#include <array>

namespace common {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

constexpr char kBase64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

using Table = std::array<std::int8_t, 256>;

// Builds the decoding table: each character's index in the alphabet, and -1 for every byte outside
// it, which is how decode spots bad characters.
Table reverse(const char* alphabet, int size) {
    Table t;
    t.fill(-1);
    for (int i = 0; i < size; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}

// Generic radix-2^bits encoder for Base64 (6 bits, groups of 4) and Base32
// (5 bits, groups of 8).
std::string encode(ByteView in, const char* alphabet, int bits, std::size_t group, Padding padding) {
    std::string out;
    out.reserve((in.size() * 8 + bits - 1) / bits + group);
    std::uint32_t buffer = 0;
    int have = 0;
    const std::uint32_t mask = (1u << bits) - 1;
    for (std::uint8_t byte : in) {
        // The buffer holds the bits not yet written, newest lowest. Fewer than `bits` remain after
        // each byte, so 32 bits are ample.
        buffer = (buffer << 8) | byte;
        have += 8;
        while (have >= bits) {
            have -= bits;
            out.push_back(alphabet[(buffer >> have) & mask]);
        }
        buffer &= (1u << have) - 1;
    }
    // Left-over bits are filled up with zeros on the right. For "f" (0x66) the first six bits give
    // 25, "Z"; the remaining 10 becomes 100000, 32, "g".
    if (have > 0) out.push_back(alphabet[(buffer << (bits - have)) & mask]);
    if (padding == Padding::with) {
        while (out.size() % group != 0) out.push_back('=');
    }
    return out;
}

std::optional<Bytes> decode(std::string_view text, const Table& table, int bits, std::size_t group,
                            Padding padding) {
    std::size_t dataLen = text.size();
    if (padding == Padding::with) {
        if (text.size() % group != 0) return std::nullopt;
        while (dataLen > 0 && text[dataLen - 1] == '=') --dataLen;
        // Padding may not fill a whole group, so "====" is refused although its length is a
        // multiple of 4.
        if (text.size() - dataLen >= group) return std::nullopt;
    }
    // A final group may not hold fewer bits than one byte needs.
    const std::size_t tail = dataLen % group;
    if (tail != 0) {
        const std::size_t tailBits = tail * bits;
        // Refuses a tail without a full byte, or with a character more than its bytes need. In
        // Base32, 3 characters are 15 bits: one byte needs only 2 characters (8 + 5 <= 15), so it
        // fails; 4 characters are 20 bits and pass (16 + 5 > 20).
        if (tailBits / 8 == 0 || (tailBits / 8) * 8 + bits <= tailBits) return std::nullopt;
    }
    Bytes out;
    out.reserve(dataLen * bits / 8);
    std::uint32_t buffer = 0;
    int have = 0;
    for (std::size_t i = 0; i < dataLen; ++i) {
        // "=" is in none of the alphabets, so padding that was not stripped above, in the middle
        // or where none is allowed, fails here.
        const int v = table[static_cast<unsigned char>(text[i])];
        if (v < 0) return std::nullopt;
        buffer = (buffer << bits) | static_cast<std::uint32_t>(v);
        have += bits;
        // One test is enough: at most 7 bits wait and at most 6 are added, so no character
        // completes two bytes.
        if (have >= 8) {
            have -= 8;
            out.push_back(static_cast<std::uint8_t>(buffer >> have));
            buffer &= (1u << have) - 1;
        }
    }
    // Keeps one spelling per value: "Zh==" would give the same byte as "Zg==", but its last four
    // bits are 0001.
    if (buffer != 0) return std::nullopt;  // non-zero trailing bits
    return out;
}

// The tables are built on first use and then shared; C++ makes the initialisation of a local
// static safe across threads.
const Table& base64StdTable() { static const Table t = reverse(kBase64Std, 64); return t; }
const Table& base64UrlTable() { static const Table t = reverse(kBase64Url, 64); return t; }
const Table& base32Table() { static const Table t = reverse(kBase32, 32); return t; }

}  // namespace

int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string hex(ByteView bytes) {
    std::string out(bytes.size() * 2, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kHexDigits[bytes[i] >> 4];
        out[2 * i + 1] = kHexDigits[bytes[i] & 15];
    }
    return out;
}

std::optional<Bytes> fromHex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hexValue(static_cast<unsigned char>(text[2 * i]));
        const int lo = hexValue(static_cast<unsigned char>(text[2 * i + 1]));
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::string base64(ByteView bytes, Padding padding) { return encode(bytes, kBase64Std, 6, 4, padding); }
std::optional<Bytes> fromBase64(std::string_view text, Padding padding) {
    return decode(text, base64StdTable(), 6, 4, padding);
}
std::string base64url(ByteView bytes, Padding padding) { return encode(bytes, kBase64Url, 6, 4, padding); }
std::optional<Bytes> fromBase64url(std::string_view text, Padding padding) {
    return decode(text, base64UrlTable(), 6, 4, padding);
}
std::string base32(ByteView bytes, Padding padding) { return encode(bytes, kBase32, 5, 8, padding); }
std::optional<Bytes> fromBase32(std::string_view text, Padding padding) {
    return decode(text, base32Table(), 5, 8, padding);
}

const std::uint8_t* ByteReader::take(std::size_t count) {
    // Compares with what remains instead of adding to the position, so a huge count cannot
    // overflow past the check.
    if (remaining() < count) return nullptr;
    const std::uint8_t* p = data_.data() + pos_;
    pos_ += count;
    return p;
}

std::optional<std::uint8_t> ByteReader::u8() {
    if (auto p = take(1)) return *p;
    return std::nullopt;
}
std::optional<std::uint16_t> ByteReader::be16() {
    if (auto p = take(2)) return loadBE16(p);
    return std::nullopt;
}
std::optional<std::uint32_t> ByteReader::be32() {
    if (auto p = take(4)) return loadBE32(p);
    return std::nullopt;
}
std::optional<std::uint64_t> ByteReader::be64() {
    if (auto p = take(8)) return loadBE64(p);
    return std::nullopt;
}
std::optional<std::uint16_t> ByteReader::le16() {
    if (auto p = take(2)) return loadLE16(p);
    return std::nullopt;
}
std::optional<std::uint32_t> ByteReader::le32() {
    if (auto p = take(4)) return loadLE32(p);
    return std::nullopt;
}
std::optional<std::uint64_t> ByteReader::le64() {
    if (auto p = take(8)) return loadLE64(p);
    return std::nullopt;
}
// The view points into the reader's data without a copy, so it is valid only as long as that data.
std::optional<ByteView> ByteReader::bytes(std::size_t count) {
    if (auto p = take(count)) return ByteView(p, count);
    return std::nullopt;
}
ByteView ByteReader::rest() {
    ByteView r = data_.subspan(pos_);
    pos_ = data_.size();
    return r;
}
bool ByteReader::skip(std::size_t count) { return take(count) != nullptr; }

}  // namespace common
