#include "Platform/linux/x11/X11KeyboardLayout.h"

#include <X11/Xlib.h>
#undef Status  // Xlib's macro would rename common::Status; the same type, by name:
typedef int Status;

#include "Platform/Keymap.h"
#include "Platform/linux/shared/KeyboardLayoutTable.h"
#include "Platform/linux/x11/X11Connection.h"
#include "Platform/linux/x11/X11Keyboard.h"

namespace tolvane::platform {

std::optional<std::vector<KeyboardLayout::Key>> X11KeyboardLayout::read(Display* display) {
    auto keymap = X11Keymap::read(display);
    if (!keymap) return std::nullopt;
    return keyboardLayoutTable([&](const Keymap::Entry& entry, bool shift, bool capsLock) -> std::optional<char32_t> {
        const auto stroke = keymap->find(entry.key.keysym);
        if (!stroke) return std::nullopt;
        return keysyms::toUnicode(keymap->keysym(stroke->keycode, (shift ? ShiftMask : 0u) | (capsLock ? LockMask : 0u)));
    });
}

std::optional<std::vector<KeyboardLayout::Key>> X11KeyboardLayout::currentKeys() {
    // A connection of its own for each question: they are rare (the screen
    // locks), and it is closed on the thread that used it.
    auto x = X11Connection::open(display_).valueOr(nullptr);
    if (!x) return std::nullopt;
    auto keys = read(x->display());
    if (x->broken()) return std::nullopt;
    return keys;
}

}  // namespace tolvane::platform
