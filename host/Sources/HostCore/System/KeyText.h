#pragma once
// Typing by key events: the text a key types in a keyboard layout, used to
// attach characters to synthetic key events while the screen is locked.
//
// A layout's data is a key translation table: entries of a key code
// (16 bits), a layout modifier state (8 bits: Shift 0x02, Caps Lock 0x04,
// Option 0x08), a count n (8 bits, at most 8) and n UTF-16 units, all little
// endian. The current layout comes from the platform's keyboard layout
// (currentLayout()); `usLayout()` is the US layout in this form.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Bytes.h"

namespace tolvane {

namespace platform {
class KeyboardLayout;
}

namespace KeyText {

struct Layout {
    common::Bytes data;
    std::uint32_t keyboardType = 0;
};

inline constexpr std::uint64_t controlFlag = 0x40000;
inline constexpr std::uint64_t commandFlag = 0x100000;
inline constexpr std::uint64_t shiftFlag = 0x20000;
inline constexpr std::uint64_t optionFlag = 0x80000;
inline constexpr std::uint64_t capsLockFlag = 0x10000;

// The desktop's layout as `source` reads it now; none when it cannot be read
// or there is no source.
std::optional<Layout> currentLayout(platform::KeyboardLayout* source);
// At most 8 UTF-16 units, or nothing: for Control or Command, for a key the
// layout does not translate, or for a control character (below 32, 127).
std::optional<std::u16string> characters(std::uint16_t keyCode, std::uint64_t flags, const Layout& layout);

struct Entry {
    std::uint16_t keyCode;
    std::uint8_t modifiers;
    std::u16string text;
};
// A layout made of table entries (texts longer than 8 units are cut).
Layout makeLayout(const std::vector<Entry>& entries, std::uint32_t keyboardType = 40);
// The US (ANSI) layout: letters, digits and punctuation with and without
// Shift and Caps Lock, Return, Tab, Escape and Delete.
const Layout& usLayout();

}  // namespace KeyText

}  // namespace tolvane
