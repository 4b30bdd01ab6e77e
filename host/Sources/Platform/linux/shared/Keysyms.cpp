/*
 * Translates by numeric ranges with a few named exceptions, and keeps no state. The two directions
 * are not exact inverses: a line feed becomes Return, but Return has no character here.
 */
#include "Platform/linux/shared/Keysyms.h"

#include <xkbcommon/xkbcommon-keysyms.h>

namespace tolvane::platform::keysyms {

std::optional<char32_t> toUnicode(unsigned long keysym) {
    if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff)) return char32_t(keysym);
    // A Unicode keysym is the code point plus 0x1000000, so 0x1000416 gives U+0416.
    if (keysym >= 0x1000100 && keysym <= 0x110ffff) return char32_t(keysym - 0x1000000);
    switch (keysym) {
        case XKB_KEY_EuroSign:
            return U'\u20ac';
        case XKB_KEY_OE:
            return U'\u0152';
        case XKB_KEY_oe:
            return U'\u0153';
        case XKB_KEY_Ydiaeresis:
            return U'\u0178';
        case XKB_KEY_KP_Space:
            return U' ';
        default:
            break;
    }
    if (keysym >= XKB_KEY_KP_0 && keysym <= XKB_KEY_KP_9) return char32_t(U'0' + (keysym - XKB_KEY_KP_0));
    return std::nullopt;
}

unsigned long fromUnicode(char32_t c) {
    switch (c) {
        case U'\r':
        case U'\n':
            return XKB_KEY_Return;
        case U'\t':
            return XKB_KEY_Tab;
        case U'\b':
            return XKB_KEY_BackSpace;
        case 0x1b:
            return XKB_KEY_Escape;
        default:
            break;
    }
    if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
    // The euro sign becomes 0x10020ac here, not XKB_KEY_EuroSign; toUnicode() reads both.
    return 0x1000000 | c;
}

std::u32string codePoints(const std::u16string& text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u >= 0xd800 && u <= 0xdbff && i + 1 < text.size() && text[i + 1] >= 0xdc00 && text[i + 1] <= 0xdfff) {
            // The pair 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            out.push_back(0x10000 + ((char32_t(u) - 0xd800) << 10) + (char32_t(text[i + 1]) - 0xdc00));
            ++i;
        } else if (u >= 0xd800 && u <= 0xdfff) {
            // Only this one unit is consumed, so a normal character after a lone surrogate is
            // kept.
            out.push_back(0xfffd);
        } else {
            out.push_back(u);
        }
    }
    return out;
}

}  // namespace tolvane::platform::keysyms
