#pragma once
// InputEvents on a wlroots compositor (sway): a virtual keyboard and a
// virtual pointer on the compositor's seat.
//
// Keys go by their evdev codes. The keyboard's keymap is the session's: the
// one the compositor gives its programs (WaylandKeymap), read on each
// connection, so keys type what the desktop's own keyboard types there; a
// compositor that gives none, or one that does not compile, leaves the
// default XKB layout (XKB_DEFAULT_LAYOUT and its kin, else "us"), logged once.
// A key of the key table that the layout leaves empty types the table's
// keysym. Text typed as text goes character by character: a
// character the layout types on a key without modifiers goes on that key;
// any other (é on a US layout, CJK, emoji) goes on a key the layout leaves
// empty, bound to the character in a new keymap uploaded with the keys (all
// of a text's new characters at once). A binding stays until its key is
// needed for another character, so a character typed again soon costs no new
// keymap. The compositor takes the modifier state from the keyboard rather
// than working it out from the keys, so the backend follows its own keys with
// xkbcommon and reports the state whenever a key changes it.
//
// Pointer: locations are global coordinates, which are the compositor's
// layout coordinates; motion is absolute in the box of all active displays,
// except a move that carries deltas (the engine's relative motion): that goes
// as relative motion, followed by an absolute move to the event's location
// when the step would have taken the pointer elsewhere (off the shown display).
// Buttons 0-4 are BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE (back) and
// BTN_EXTRA (forward). Scroll amounts in pixels go on as smooth scrolling
// from a wheel, with a wheel step counted each 40 pixels in one direction.
//
// A compositor that goes away (or refuses the keymap) drops events, logged
// once (category "input"); the connection is tried again at most once a
// second.

#include <memory>
#include <string>
#include <vector>

#include "Platform/DisplayConfiguration.h"
#include "Platform/linux/shared/InputHolder.h"

namespace tolvane::platform {

class WlrInputEvents final : public InputHolder {
public:
    // `display`: the compositor's socket (a name in XDG_RUNTIME_DIR or a
    // path); `displays` gives each display's bounds.
    WlrInputEvents(std::string display, std::shared_ptr<DisplayConfiguration> displays);

    // Keycodes (XKB numbering) bound to a character now.
    std::vector<unsigned> boundSpareKeys() const;

private:
    class VirtualDevices;
    VirtualDevices& devices_;  // the holder's protocol
};

}  // namespace tolvane::platform
