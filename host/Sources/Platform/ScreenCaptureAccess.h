#pragma once
// Whether the process may record the screen, asked without prompting, and
// what stands in the way when it may not.

#include <string>

#include "common/Status.h"

namespace tolvane::platform {

enum class ScreenCaptureState {
    granted,       // the picture can be captured now
    needsConsent,  // a person must allow it once (a portal's dialog)
    noDisplay,     // there is no desktop whose picture could be captured
};

class ScreenCaptureAccess {
public:
    virtual ~ScreenCaptureAccess() = default;
    virtual bool preflight() const = 0;
    virtual ScreenCaptureState state() const {
        return preflight() ? ScreenCaptureState::granted : ScreenCaptureState::noDisplay;
    }
    // One line for people: which desktop is captured and how, or why none is.
    virtual std::string summary() const { return {}; }
    // The Wayland desktop whose picture is captured ("GNOME (Mutter)",
    // "wlroots (sway)", "the ScreenCast portal"); empty on X11 or without one.
    virtual std::string waylandDesktop() const { return {}; }
    // For people, when the desktop refuses this program what it gives the
    // programs it allows (KDE Plasma's own screen casts and input to a copy
    // not installed from the package): why, and what helps; else empty.
    virtual std::string refusal() const { return {}; }
    // Asks the person for access where a dialog grants it once (a portal's);
    // blocks until they answer, so never on the main thread. Success when
    // access is granted now, else why not (cancelled when the person
    // dismissed the dialog, unsupported where no dialog can grant it).
    virtual common::Status request() {
        if (preflight()) return {};
        return common::Status::unsupported("there is nothing to allow");
    }
};

}  // namespace tolvane::platform
