#pragma once
// Whether the process may record the screen, asked without prompting, and
// what stands in the way when it may not.

#include <string>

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
    // Asks the person for access where a dialog grants it once (a portal's);
    // blocks until they answer, so never on the main thread. Whether access
    // is granted now; `why` when not.
    virtual bool request(std::string& why) {
        if (preflight()) return true;
        why = "there is nothing to allow";
        return false;
    }
};

}  // namespace tolvane::platform
