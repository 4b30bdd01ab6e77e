#pragma once
// The desktop's current keyboard layout as a table: what each Mac virtual
// key code types under each layout modifier state (Shift 0x02, Caps Lock
// 0x04, Option 0x08, combined with OR).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::platform {

class KeyboardLayout {
public:
    struct Key {
        std::uint16_t keyCode = 0;
        std::uint8_t modifiers = 0;
        std::u16string text;
        bool operator==(const Key&) const = default;
    };

    virtual ~KeyboardLayout() = default;
    // The keys of the current layout; nothing when it cannot be read.
    virtual std::optional<std::vector<Key>> currentKeys() = 0;
};

}  // namespace tolvane::platform
