#include "Platform/linux/X11KeyboardLayout.h"

#include <X11/Xlib.h>
#undef Status  // Xlib's macro would rename common::Status; the same type, by name:
typedef int Status;

#include "Platform/Keymap.h"
#include "Platform/linux/X11Connection.h"
#include "Platform/linux/X11Keyboard.h"

namespace tolvane::platform {

std::optional<std::vector<KeyboardLayout::Key>> X11KeyboardLayout::read(Display* display) {
    auto keymap = X11Keymap::read(display);
    if (!keymap) return std::nullopt;
    std::vector<Key> keys;
    for (const auto& entry : Keymap::entries()) {
        if (!entry.macKeyCode) continue;
        const std::uint16_t code = *entry.macKeyCode;
        const unsigned long sym = entry.key.keysym;
        // Keys that type a character on the US keyboard (not keypad, not function keys).
        const auto us = x11keys::toUnicode(sym);
        if (!us || sym >= 0xff00) continue;
        const auto stroke = keymap->find(sym);
        if (!stroke) continue;
        for (const auto& [state, mods] : {std::pair<std::uint8_t, unsigned>{0x00, 0},
                                         {0x02, ShiftMask},
                                         {0x04, LockMask},
                                         {0x06, ShiftMask | LockMask}}) {
            const auto c = x11keys::toUnicode(keymap->keysym(stroke->keycode, mods));
            if (!c) continue;
            Key key{code, state, {}};
            if (*c >= 0x10000) {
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

std::optional<std::vector<KeyboardLayout::Key>> X11KeyboardLayout::currentKeys() {
    // A connection of its own for each question: they are rare (the screen
    // locks), and it is closed on the thread that used it.
    auto x = X11Connection::open(display_);
    if (!x) return std::nullopt;
    auto keys = read(x->display());
    if (x->broken()) return std::nullopt;
    return keys;
}

}  // namespace tolvane::platform
