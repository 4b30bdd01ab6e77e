#pragma once
// InputEvents on a Wayland compositor that takes input only through the
// desktop portal (org.freedesktop.portal.RemoteDesktop: KDE Plasma and
// others). One remote-desktop session of the backend's own, with keyboard
// and pointer and the shared monitor (the portal places the pointer only in a
// shared stream's space), persisted: the person allows it once in the
// portal's dialog (request(), from the setup window) and the kept grant
// (PortalGrant) brings it back without one. Without a kept grant no dialog is
// raised in the middle of a session: events are dropped and that is logged
// once (category "input").
//
// Keys go by their evdev codes (NotifyKeyboardKeycode), so the desktop's own
// layout applies; text goes character by character as keysyms
// (NotifyKeyboardKeysym; a character the layout has no key for may be dropped
// by the compositor). The pointer: a location on the main display, scaled to
// the shared stream (NotifyPointerMotionAbsolute); buttons 0-4 are BTN_LEFT,
// BTN_RIGHT, BTN_MIDDLE, BTN_SIDE and BTN_EXTRA; whole 40-pixel wheel steps
// go as steps (NotifyPointerAxisDiscrete), any other scroll as smooth
// scrolling (NotifyPointerAxis). A session the portal closes is opened again
// with the kept grant, at most once a second.

#include <memory>
#include <optional>
#include <string>

#include "Platform/DisplayConfiguration.h"
#include "Platform/linux/portal/PortalSession.h"
#include "Platform/linux/shared/InputHolder.h"

namespace tolvane::platform {

class PortalInputEvents final : public InputHolder {
public:
    PortalInputEvents(std::shared_ptr<PortalGrant> grant, std::shared_ptr<DisplayConfiguration> displays,
                      std::optional<std::string> busAddress = std::nullopt);

    // Whether the portal serves RemoteDesktop on that bus.
    static bool served(const std::optional<std::string>& busAddress);

    // Whether a grant is kept (input can start without a dialog).
    bool isTrusted() const override;
    // Asks the person in the portal's dialog; blocks until they answer. A
    // failure says why input is not allowed (cancelled when the person
    // dismissed the dialog).
    common::Status request();

private:
    class SessionCalls;
    SessionCalls& calls_;  // the holder's protocol
};

}  // namespace tolvane::platform
