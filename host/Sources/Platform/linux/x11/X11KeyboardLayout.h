#pragma once
// KeyboardLayout of an X display: for each Mac key code, the key the input
// backend presses for it (the one typing its US symbol in the current XKB
// group) and what that key types with Shift and Caps Lock. Option is the Alt
// key on this desktop, a shortcut modifier, so Option states type nothing.

#include <string>

#include "Platform/KeyboardLayout.h"

struct _XDisplay;

namespace tolvane::platform {

class X11KeyboardLayout final : public KeyboardLayout {
public:
    explicit X11KeyboardLayout(std::string display) : display_(std::move(display)) {}
    std::optional<std::vector<Key>> currentKeys() override;

    // The table of the keymap on `display`, an open connection.
    static std::optional<std::vector<Key>> read(_XDisplay* display);

private:
    std::string display_;
};

}  // namespace tolvane::platform
