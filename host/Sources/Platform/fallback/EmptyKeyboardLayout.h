#pragma once
// The keyboard layout where there is no desktop to read one from: none.

#include "Platform/KeyboardLayout.h"

namespace tolvane::platform {

class EmptyKeyboardLayout final : public KeyboardLayout {
public:
    std::optional<std::vector<Key>> currentKeys() override { return std::nullopt; }
};

}  // namespace tolvane::platform
