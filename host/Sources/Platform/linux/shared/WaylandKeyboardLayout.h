#pragma once
// KeyboardLayout of a Wayland compositor whose keys go by evdev code (the
// wlroots virtual keyboard, uinput): for each Mac key code, what its key
// types in the keymap the compositor gives its programs (WaylandKeymap), so
// the answer follows the session's layout as the keys sent do (on a German
// layout the key of Mac code Y types "z"). A compositor that gives no keymap
// leaves the answer to `fallback` (the X display's, XWayland's), logged once.

#include <memory>
#include <mutex>
#include <string>

#include "Platform/KeyboardLayout.h"

namespace tolvane::platform {

class WaylandKeyboardLayout final : public KeyboardLayout {
public:
    // `display`: the compositor's socket; `fallback` may be null.
    WaylandKeyboardLayout(std::string display, std::shared_ptr<KeyboardLayout> fallback);
    std::optional<std::vector<Key>> currentKeys() override;

    // The table of an XKB text keymap; nothing when it does not compile.
    static std::optional<std::vector<Key>> read(const std::string& keymap);

private:
    std::string display_;
    std::shared_ptr<KeyboardLayout> fallback_;
    std::mutex mutex_;
    std::string note_;  // the last word on where the answer comes from
};

}  // namespace tolvane::platform
