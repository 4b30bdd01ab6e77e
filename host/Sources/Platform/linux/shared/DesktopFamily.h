#pragma once
// The desktop axis of the Linux platform. Each facility of Platform/ that
// depends on the desktop (displays and virtual displays, capture and its
// access, input and its route, the keyboard layout, the clipboard, the
// window finder) is served by one backend per desktop family. A family is a
// folder with one prefix (x11/ X11…, wlroots/ Wlr…, mutter/ Mutter…, kwin/
// KWin…, portal/ Portal…) and one function that builds the record of its backends,
// DesktopBackends, from the desktop chosen at start. makeLinuxPlatform()
// makes the choice (WaylandDesktop.h), calls the chosen family's function
// and adds the services that do not depend on the desktop.
//
// A new family: a folder of its backends, built on shared/; one function
// `make<Family>Desktop(const DesktopContext&)` declared below; its
// DesktopBackend (WaylandDesktop.h) and one line in desktopFamily()
// (LinuxPlatform.cpp). What a family does not serve itself it takes from
// the helpers below: input through the X display or uinput (addInput), the
// X display's clipboard (displayPasteboard), the kernel's monitors and the
// test pattern when its desktop cannot be reached (addNoDesktop).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/AccessibilityTrust.h"
#include "Platform/DesktopSharing.h"
#include "Platform/DisplayConfiguration.h"
#include "Platform/Finder.h"
#include "Platform/InputEvents.h"
#include "Platform/KeyboardLayout.h"
#include "Platform/Pasteboard.h"
#include "Platform/ScreenCapture.h"
#include "Platform/ScreenCaptureAccess.h"
#include "Platform/UserDefaults.h"
#include "Platform/VirtualDisplays.h"
#include "Platform/linux/compose/WaylandDesktop.h"
#include "common/Status.h"

namespace tolvane::platform {

class WaylandDisplays;

// What a family builds its backends from.
struct DesktopContext {
    DesktopChoice desktop;
    // DISPLAY (XWayland's on a Wayland session): the fallbacks' X display.
    std::optional<std::string> xDisplay;
    // The host's settings, where portal grants are kept.
    std::shared_ptr<UserDefaults> userDefaults;

    // "<desktop>: <why>", what the screen-recording check shows.
    std::string summary() const;
};

// One family's backends: every member is set but desktopSharing, which only
// a desktop that shows the sharing has.
struct DesktopBackends {
    // One object serves both, so that a virtual display appears in the
    // display configuration.
    std::shared_ptr<VirtualDisplays> virtualDisplays;
    std::shared_ptr<DisplayConfiguration> displayConfiguration;
    std::shared_ptr<ScreenCapture> screenCapture;
    std::shared_ptr<ScreenCaptureAccess> screenCaptureAccess;
    std::shared_ptr<InputEvents> inputEvents;
    std::shared_ptr<AccessibilityTrust> accessibilityTrust;
    std::shared_ptr<KeyboardLayout> keyboardLayout;
    std::shared_ptr<Pasteboard> pasteboard;
    std::shared_ptr<Finder> finder;
    std::shared_ptr<DesktopSharing> desktopSharing;
};

using DesktopFamily = DesktopBackends (*)(const DesktopContext&);

// The families. Each logs what it streams and how input goes.
DesktopBackends makeX11Desktop(const DesktopContext& context);      // x11/X11Desktop.cpp
DesktopBackends makeWlrootsDesktop(const DesktopContext& context);  // wlroots/WlrDesktop.cpp
DesktopBackends makeMutterDesktop(const DesktopContext& context);   // mutter/MutterDesktop.cpp
DesktopBackends makeKWinDesktop(const DesktopContext& context);     // kwin/KWinDesktop.cpp
DesktopBackends makePortalDesktop(const DesktopContext& context);   // portal/PortalDesktop.cpp
// No desktop to stream: the kernel's monitors, the test pattern, input
// through the X display or uinput.
DesktopBackends makeNoDesktop(const DesktopContext& context);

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

// A way of input: the backend, the route the setup window names and how it
// asks the person for input (none: it cannot).
struct InputWay {
    std::shared_ptr<InputEvents> events;
    InputRoute route = InputRoute::uinput;
    std::function<common::Status()> ask;
};

// What a family offers for input beside the X display and uinput.
struct InputOffer {
    // The compositor's own input; taken when it answers (isTrusted).
    std::shared_ptr<InputEvents> compositor;
    // The compositor's keys go by evdev code, so the keyboard layout is the
    // compositor's keymap.
    bool compositorKeysByEvdev = false;
    // On a portal desktop: whether the RemoteDesktop portal is served and a
    // grant of it kept, and its input, made when chosen.
    bool portalServed = false;
    bool portalGranted = false;
    std::function<InputWay()> portal;
};

// Fills the input, the accessibility route and the keyboard layout from
// chooseInputBackend's decision: the family's offer, else XTEST on the X
// display or uinput. Keys that go by evdev code on a Wayland desktop type
// what the compositor's keymap says; keys that go by keysym, what the X
// display's does (XWayland's on a Wayland session, also the fallback).
void addInput(const DesktopContext& context, DesktopBackends& backends, InputOffer offer);

// The X display's clipboard (XWayland's on a Wayland session); without one
// there is none to share and the clipboard stays in memory.
std::shared_ptr<Pasteboard> displayPasteboard(const DesktopContext& context);

// The displays, virtual displays and capture of a compositor that serves
// them itself, and the capture's access (granted while `reachable` says the
// compositor answers); the log says the display streams `through` ("KWin's
// screen casts").
void addCompositorDesktop(const DesktopContext& context, DesktopBackends& backends,
                          std::shared_ptr<WaylandDisplays> displays, std::shared_ptr<ScreenCapture> capture,
                          std::function<bool()> reachable, const std::string& through);

// The displays, the capture and its access when the desktop cannot be
// reached (`why`): the kernel's monitors (read-only) and the test pattern,
// said in the log.
void addNoDesktop(DesktopBackends& backends, const std::string& why);

}  // namespace tolvane::platform
