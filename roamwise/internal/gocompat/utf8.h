#pragma once
// UTF-8 decoding with the agent's rules: a byte that does not begin a
// well-formed sequence (overlong forms, surrogates and values past U+10FFFF
// included) decodes as U+FFFD of width 1.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace roamwise::gocompat::utf8 {

constexpr char32_t RuneError = 0xFFFD;

struct Rune {
    char32_t rune;
    std::size_t size;  // 0 only for empty input
};

inline Rune DecodeRune(std::string_view s) {
    if (s.empty()) return {RuneError, 0};
    const auto b0 = static_cast<std::uint8_t>(s[0]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;
    char32_t r;
    if (b0 >= 0xC2 && b0 <= 0xDF) { need = 1; r = b0 & 0x1F; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2; r = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3; r = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {RuneError, 1};
    }
    if (s.size() < need + 1) return {RuneError, 1};
    for (std::size_t i = 1; i <= need; ++i) {
        const auto b = static_cast<std::uint8_t>(s[i]);
        const std::uint8_t l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) return {RuneError, 1};
        r = r << 6 | (b & 0x3F);
    }
    return {r, need + 1};
}

// Appends the UTF-8 form of `r`; invalid runes (surrogates, past U+10FFFF)
// are written as U+FFFD.
inline void AppendRune(std::string& out, char32_t r) {
    if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = RuneError;
    if (r < 0x80) {
        out.push_back(char(r));
    } else if (r < 0x800) {
        out.push_back(char(0xC0 | r >> 6));
        out.push_back(char(0x80 | (r & 0x3F)));
    } else if (r < 0x10000) {
        out.push_back(char(0xE0 | r >> 12));
        out.push_back(char(0x80 | (r >> 6 & 0x3F)));
        out.push_back(char(0x80 | (r & 0x3F)));
    } else {
        out.push_back(char(0xF0 | r >> 18));
        out.push_back(char(0x80 | (r >> 12 & 0x3F)));
        out.push_back(char(0x80 | (r >> 6 & 0x3F)));
        out.push_back(char(0x80 | (r & 0x3F)));
    }
}

}  // namespace roamwise::gocompat::utf8
