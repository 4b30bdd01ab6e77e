#pragma once
// The X server's keyboard as the input backend and the layout reader need
// it: a snapshot of the XKB keymap (which key and modifiers make a keysym in
// the current group, which keys are free to bind).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/linux/shared/Keysyms.h"

struct _XDisplay;
struct _XkbDesc;

namespace tolvane::platform {

class X11Keymap {
public:
    // A key and the modifier mask that makes it type a symbol.
    struct Stroke {
        unsigned keycode = 0;
        unsigned mods = 0;
    };

    // The server's keymap and current group; nothing when XKB is missing.
    static std::optional<X11Keymap> read(_XDisplay* display);
    ~X11Keymap();
    X11Keymap(X11Keymap&&) noexcept;
    X11Keymap& operator=(X11Keymap&&) noexcept;

    // The first key typing `keysym` in the current group: unmodified first,
    // then with the fewest modifiers. Keys that need a lock modifier are
    // never chosen.
    std::optional<Stroke> find(unsigned long keysym) const;
    // The same by character: any keysym that stands for `c`.
    std::optional<Stroke> findCharacter(char32_t c) const;
    // Keys to hold for `mask` (Shift, AltGr...), one a modifier bit; nothing
    // when a bit has no key that only shifts (a lock or group key).
    std::optional<std::vector<unsigned>> modifierKeys(unsigned mask) const;
    // Keys with no symbol at all, free to bind for a moment.
    std::vector<unsigned> spareKeycodes() const;
    // The keysym `keycode` types under `mods` in the current group.
    unsigned long keysym(unsigned keycode, unsigned mods) const;
    // The modifier bit of the third-level shift (AltGr), 0 when none.
    unsigned levelThreeMask() const;
    int group() const { return group_; }

private:
    X11Keymap() = default;
    _XkbDesc* xkb_ = nullptr;
    int group_ = 0;
};

}  // namespace tolvane::platform
