#pragma once
// Keysyms and the characters they stand for, as every input backend speaks
// them (X11's XTEST, the Wayland virtual keyboard's keymap, Mutter's and the
// portal's keysym calls, the layout readers).

#include <optional>
#include <string>

namespace tolvane::platform::keysyms {

// The character a keysym stands for; nothing for function keys, modifiers
// and keysyms this table does not know.
std::optional<char32_t> toUnicode(unsigned long keysym);
// The keysym for a character: Latin-1 keysyms for Latin-1, Return, Tab and
// BackSpace for their control characters, otherwise the Unicode keysym.
unsigned long fromUnicode(char32_t c);
// UTF-16 to code points (an unpaired surrogate becomes U+FFFD).
std::u32string codePoints(const std::u16string& text);

}  // namespace tolvane::platform::keysyms
