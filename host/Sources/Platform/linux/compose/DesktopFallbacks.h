#pragma once
// What the composition adds to the chosen family's record
// (shared/DesktopFamily.h) where the family serves nothing itself, and the
// desktop's facilities of the platform record that come out of both:
// - input: the way chooseInputBackend decides (the family's offer, its
//   compositor's input or the portal's, else XTEST on the X display, else
//   uinput), its accessibility route, and the keyboard layout that goes with
//   it;
// - the clipboard: the X display's (XWayland's on a Wayland desktop), else one
//   in memory;
// - the windows: the X display's; on a Wayland desktop whose family tells
//   none, XWayland's, beside which what lies is not known;
// - the displays and the picture of a desktop that does not answer: the
//   kernel's monitors (read-only) and the test pattern, said in the log;
// - the finder: one FileManagerFinder over those windows.

#include <memory>
#include <optional>
#include <string>

#include "Platform/Platform.h"
#include "Platform/linux/compose/WaylandDesktop.h"
#include "Platform/linux/shared/DesktopFamily.h"

namespace tolvane::platform {

// What decides the way of input.
struct InputProbe {
    DesktopBackend desktop = DesktopBackend::none;
    bool compositorTakesInput = false;  // the compositor's own input answered (wlroots, Mutter)
    bool remoteDesktopPortal = false;   // the portal serves RemoteDesktop
    bool portalGranted = false;         // a grant of it is kept
    bool xDisplay = false;              // DISPLAY is set (XWayland's, on Wayland)
    bool xtestUsable = false;           // it answers and speaks XTEST
    bool uinputWritable = false;        // /dev/uinput can be written
};

enum class InputBackendChoice { compositor, portal, xtest, uinput };

struct InputDecision {
    InputBackendChoice backend = InputBackendChoice::uinput;
    std::string reason;  // one line for the log
};

// The compositor's own input where it takes it. On a portal desktop: the
// portal once allowed; else uinput where it can be written (it works under
// every compositor); else the portal, waiting for the person's consent.
// Otherwise the X display while it answers (or uinput cannot be written),
// else uinput.
InputDecision chooseInputBackend(const InputProbe& probe);

// What the chosen desktop's family builds from.
DesktopContext desktopContext(const DesktopChoice& desktop, std::shared_ptr<UserDefaults> userDefaults);

// No desktop to stream: a record with nothing in it, every facility the
// composition's.
DesktopBackends makeNoDesktop(const DesktopContext& context);

// The windows the finder sees where the family tells none: the X display's
// (`xDisplay`; none: no windows). On a Wayland desktop (`wayland`), what lies
// where none of them is is not known.
std::shared_ptr<DesktopWindows> displayWindows(const std::optional<std::string>& xDisplay, bool wayland);

// Puts the desktop's facilities into `platform`: what the family built, and
// the fallbacks above for what it left empty. `xDisplay`: DISPLAY
// (XWayland's on a Wayland session), the fallbacks' X display.
void addDesktop(Platform& platform, const DesktopChoice& desktop, const std::optional<std::string>& xDisplay,
                DesktopBackends family);

}  // namespace tolvane::platform
