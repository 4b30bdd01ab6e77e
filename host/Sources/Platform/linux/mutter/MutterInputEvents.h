#pragma once
// InputEvents on GNOME (Wayland) through Mutter's remote-desktop service on
// the session bus: the shared remote-desktop session (MutterRemoteDesktop),
// whose cast of each active monitor lets the pointer be placed on a monitor
// (Mutter places it only in a cast's space).
//
// Keys go by keysym (NotifyKeyboardKeysym), so a key types what its keysym
// names on any layout; text goes character by character as the keysym of
// each character. Mutter presses the key of the session's layout that makes a
// keysym and drops a keysym no key makes: on GNOME a character outside the
// layout (é on a US layout, CJK, emoji) is not typed. Modifier keys press
// their keysym too. Pointer: a location goes to the monitor that
// holds it, in that monitor's coordinates; a move that carries deltas (the
// engine's relative motion) goes as relative motion (NotifyPointerMotionRelative),
// followed by an absolute move to the event's location when the step would
// have taken the pointer elsewhere (off the shown display); buttons 0-4 are BTN_LEFT,
// BTN_RIGHT, BTN_MIDDLE, BTN_SIDE and BTN_EXTRA; a scroll of whole wheel
// steps (40 pixels each) goes as steps (NotifyPointerAxisDiscrete), any other
// as smooth scrolling from a wheel (NotifyPointerAxis).
//
// Mutter counts the session's input as the user's: it starts Mutter's idle
// time again, so the screen does not blank or lock while the laptop is used.
//
// Each call goes without waiting for Mutter's answer, so a Mutter that is
// busy (setting up a screen cast) or stalls takes the events later, in the
// order sent, and holds up no post: an event fails at once only where the
// host can tell (no session, a point on no monitor); an error Mutter answers
// later is logged once per kind in a session (category "input").
//
// Events go only while a streaming session holds the session open; a
// session Mutter closes (or a Mutter that is gone) drops events, logged once
// (category "input"), and nothing opens it again here. A session's end
// leaves nothing pressed in any program: the events sent before it reach
// Mutter first (one connection, in order), also while Mutter is busy, and
// Mutter lets go of the keys and buttons still down as the session's
// keyboard and pointer go, before programs lose them.

#include <memory>

#include "Platform/linux/shared/InputHolder.h"

namespace tolvane::platform {

class MutterDisplays;
class MutterRemoteDesktop;

class MutterInputEvents final : public InputHolder {
public:
    MutterInputEvents(std::shared_ptr<MutterDisplays> displays, std::shared_ptr<MutterRemoteDesktop> remote);

    // Whether a remote-desktop session is open or Mutter offers one.
    bool isTrusted() const override;

private:
    class RemoteDesktopCalls;
    std::shared_ptr<MutterRemoteDesktop> remote_;
};

}  // namespace tolvane::platform
