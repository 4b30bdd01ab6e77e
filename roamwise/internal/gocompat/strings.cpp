/*
 * Trims Unicode white space from UTF-8 text and decodes unpadded base64url. TrimSpace walks
 * forward rune by rune, then backward with lastRune, and returns a view into the caller's bytes,
 * which must outlive it. The decoder gathers six bits per character and emits a byte whenever
 * eight are ready.
 */
#include "roamwise/internal/gocompat/strings.h"

#include "roamwise/internal/gocompat/utf8.h"

namespace roamwise::gocompat {

namespace {

bool isSpace(char32_t r) {
    switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return r >= 0x2000 && r <= 0x200A;
    }
}

// The rune that ends at `end` (exclusive), with its start.
utf8::Rune lastRune(std::string_view s, std::size_t& start) {
    // Needs a non-empty s, or the subtraction wraps around; TrimSpace checks before each call.
    std::size_t begin = s.size() - 1;
    // A UTF-8 rune has at most three continuation bytes, so the search for its start stops there.
    for (std::size_t back = 0; back < 3 && begin > 0 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80; ++back)
        --begin;
    const auto r = utf8::DecodeRune(s.substr(begin));
    // The decoded rune must reach the end exactly. In "a\x80" it is the one-byte "a", so the stray
    // last byte counts as an invalid rune of its own.
    if (begin + r.size != s.size()) {
        start = s.size() - 1;
        return {utf8::RuneError, 1};
    }
    start = begin;
    return r;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
    while (!s.empty()) {
        const auto r = utf8::DecodeRune(s);
        if (!isSpace(r.rune) || (r.rune == utf8::RuneError && r.size == 1)) break;
        s.remove_prefix(r.size);
    }
    while (!s.empty()) {
        std::size_t start;
        const auto r = lastRune(s, start);
        if (!isSpace(r.rune)) break;
        s = s.substr(0, start);
    }
    return s;
}

std::optional<common::Bytes> DecodeRawURLBase64(std::string_view s) {
    common::Bytes out;
    out.reserve(s.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t count = 0;
    for (char c : s) {
        if (c == '\r' || c == '\n') continue;
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '-') v = 62;
        else if (c == '_') v = 63;
        else return std::nullopt;
        ++count;
        acc = acc << 6 | std::uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(std::uint8_t(acc >> bits));
            // Keeps only the 0, 2 or 4 bits not yet emitted, so acc cannot overflow however long
            // the input is.
            acc &= (1u << bits) - 1;
        }
    }
    // A last group of one character carries no whole byte.
    if (count % 4 == 1) return std::nullopt;
    return out;
}

}  // namespace roamwise::gocompat
