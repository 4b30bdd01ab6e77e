#pragma once
// The table a KeyboardLayout answers with, built from what each key types:
// the keys of the key table that type a character on the US keyboard (not
// the keypad, not function keys), in the layout modifier states none, Shift,
// Caps Lock and both. Option states type nothing on Linux (Alt is a shortcut
// modifier).

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "Platform/KeyboardLayout.h"
#include "Platform/Keymap.h"

namespace tolvane::platform {

// `typed(entry, shift, capsLock)`: the character the key of `entry` types
// in that state, or nothing.
using TypedCharacter = std::function<std::optional<char32_t>(const Keymap::Entry&, bool shift, bool capsLock)>;

std::vector<KeyboardLayout::Key> keyboardLayoutTable(const TypedCharacter& typed);

}  // namespace tolvane::platform
