#pragma once
// Typing by key events: the characters a key types in the current keyboard
// layout. This build cannot read keyboard layouts: there is no current
// layout and no key yields characters.

#include <cstdint>
#include <optional>
#include <string>

#include "common/Bytes.h"

namespace tolvane {

namespace KeyText {

struct Layout {
    common::Bytes data;
    std::uint32_t keyboardType = 0;
};

std::optional<Layout> currentLayout();
// At most 8 UTF-16 units, or nothing.
std::optional<std::u16string> characters(std::uint16_t keyCode, std::uint64_t flags, const Layout& layout);

}  // namespace KeyText

}  // namespace tolvane
