#pragma once
// InputEvents on an X display, through the XTEST extension.
//
// Keys: an event's keysym is pressed with the key of the server's current
// keymap (XKB, current group) that types it, so a letter stays that letter on
// any layout; a keysym no key makes (a media key on a bare keymap) is bound to
// a free keycode. Modifier keys (flags-changed events) press Shift, Control,
// Alt and Super; the desktop applies them to the keys that follow. Text typed
// as text goes character by character: a character some key makes is typed
// with that key and the modifiers its level needs (Shift, AltGr); any other
// character (é on a US layout, CJK, emoji) is bound for the moment to a
// keycode that has no symbol — all of a text's such characters at once, when
// the first of them comes — and the keycode is emptied again ten seconds after
// its last use (not at once: a client reads the keymap when it handles the
// key, which may be later than the keystroke; and every change of the keymap
// makes the desktop's programs read it again, so a character typed again soon
// finds its key still bound). The keymap is read once and again only when
// someone else changes it.
//
// Pointer: locations are global coordinates, which are the root window's;
// display bounds come from the display configuration. Buttons 0-4 are X
// buttons 1, 3, 2, 8 (back) and 9 (forward). Scroll amounts in pixels are
// added up into wheel steps of 40 pixels (buttons 4-7); the rest waits for
// the next scroll in the same direction.
//
// A lost server drops events (logged once, category "input") and the
// connection is tried again at most once a second.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/DisplayConfiguration.h"
#include "Platform/linux/shared/InputHolder.h"
#include "common/Scheduler.h"

namespace tolvane::platform {

class X11InputEvents final : public InputHolder {
public:
    static constexpr std::chrono::milliseconds spareKeyHold{10000};

    // `display`: the X display to drive (":0"); `displays` gives each
    // display's bounds.
    X11InputEvents(std::string display, std::shared_ptr<DisplayConfiguration> displays,
                   common::Scheduler& scheduler = common::systemScheduler());

    // Whether the display answers and has XTEST: events can really be sent.
    bool isTrusted() const override;
    // Where the server has the pointer.
    std::optional<Point> pointerLocation() const override;
    // The server's key-repeat values.
    Seconds keyRepeatDelay() const override;
    Seconds keyRepeatInterval() const override;

    // Keycodes bound to a character right now (emptied after `spareKeyHold`).
    std::vector<unsigned> boundSpareKeys() const;

    // Whether `display` can be opened and speaks XTEST.
    static bool usable(const std::string& display);

private:
    class Xtest;
    Xtest& xtest_;  // the holder's protocol
};

}  // namespace tolvane::platform
