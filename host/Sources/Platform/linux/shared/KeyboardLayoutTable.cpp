/*
 * Walks the key table in order and asks `typed` about each usable key in four states, giving up to
 * four entries per key.
 */
#include "Platform/linux/shared/KeyboardLayoutTable.h"

#include "Platform/linux/shared/Keysyms.h"

namespace tolvane::platform {

std::vector<KeyboardLayout::Key> keyboardLayoutTable(const TypedCharacter& typed) {
    std::vector<KeyboardLayout::Key> keys;
    for (const auto& entry : Keymap::entries()) {
        if (!entry.macKeyCode) continue;
        const unsigned long sym = entry.key.keysym;
        // toUnicode() also translates keypad keysyms; the second test drops them.
        if (!keysyms::toUnicode(sym) || sym >= 0xff00) continue;
        for (const std::uint8_t state : {0x00, 0x02, 0x04, 0x06}) {
            const auto c = typed(entry, state & 0x02, state & 0x04);
            if (!c) continue;
            KeyboardLayout::Key key{*entry.macKeyCode, state, {}};
            if (*c >= 0x10000) {
                // U+1F600 less 0x10000 is 0xF600: its upper bits, 0x3D, give 0xD83D and its low
                // ten, 0x200, give 0xDE00.
                key.text.push_back(static_cast<char16_t>(0xD800 + ((*c - 0x10000) >> 10)));
                key.text.push_back(static_cast<char16_t>(0xDC00 + ((*c - 0x10000) & 0x3FF)));
            } else {
                key.text.push_back(static_cast<char16_t>(*c));
            }
            keys.push_back(std::move(key));
        }
    }
    return keys;
}

}  // namespace tolvane::platform
