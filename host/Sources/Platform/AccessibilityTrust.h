#pragma once
// Whether the process may inject keyboard and mouse input, and by which way.

#include <string>

#include "common/Status.h"

namespace tolvane::platform {

// How input reaches the desktop.
enum class InputRoute {
    unknown,     // the backend does not say
    xtest,       // the X display's XTEST extension
    uinput,      // virtual devices through /dev/uinput (any desktop)
    compositor,  // the Wayland compositor's own (wlroots' virtual devices, Mutter's remote desktop)
    portal,      // the desktop portal's RemoteDesktop, allowed once by the person
};

class AccessibilityTrust {
public:
    virtual ~AccessibilityTrust() = default;
    virtual bool isTrusted() const = 0;
    virtual InputRoute route() const { return InputRoute::unknown; }
    // Asks the person where a dialog grants input once (the portal's); blocks
    // until they answer, so never on the main thread. Success when input is
    // allowed now, else why not (cancelled when the person dismissed the
    // dialog, unsupported where no dialog can grant it).
    virtual common::Status request() {
        if (isTrusted()) return {};
        return common::Status::unsupported("there is nothing to allow");
    }
};

}  // namespace tolvane::platform
