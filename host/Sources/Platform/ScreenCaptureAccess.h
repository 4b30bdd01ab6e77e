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
};

}  // namespace tolvane::platform
