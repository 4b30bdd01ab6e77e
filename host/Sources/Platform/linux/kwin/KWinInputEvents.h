#pragma once
// InputEvents on KDE Plasma (Wayland) through KWin's fake input
// (org_kde_kwin_fake_input, version 4), which KWin offers only to programs
// its desktop file allows (X-KDE-Wayland-Interfaces), as it does its screen
// casts. The connection authenticates itself first: KWin drops what an
// unauthenticated device sends.
//
// Keys go by their evdev codes through KWin's own keyboard, so they type what
// the session's layout types there and KWin keeps the modifier state itself.
// Text typed as text goes character by character on the key of the session's
// layout (the keymap KWin gives its programs, WaylandKeymap) that types it,
// with Shift or AltGr pressed around it when that key's level needs them:
// fake input cannot bring a keymap of its own, so a character the layout has
// no key for (é on a US layout, CJK, emoji) is not typed.
//
// Pointer: locations are global coordinates, which are KWin's; they go as
// absolute motion, except a move that carries deltas (the engine's relative
// motion): that goes as relative motion, followed by an absolute move to the
// event's location when the step would have taken the pointer elsewhere.
// Buttons 0-4 are BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE (back) and
// BTN_EXTRA (forward). Scroll amounts in pixels go as KWin's axis values.
//
// A KWin that goes away (or refuses fake input) drops events, logged once
// (category "input"); the connection is tried again at most once a second.

#include <memory>
#include <string>

#include "Platform/DisplayConfiguration.h"
#include "Platform/linux/shared/InputHolder.h"

namespace tolvane::platform {

class KWinInputEvents final : public InputHolder {
public:
    // `display`: KWin's socket (a name in XDG_RUNTIME_DIR or a path);
    // `displays` gives each display's bounds.
    KWinInputEvents(std::string display, std::shared_ptr<DisplayConfiguration> displays);

private:
    class FakeInput;
};

}  // namespace tolvane::platform
