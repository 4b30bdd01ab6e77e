#pragma once
// The desktop axis of the Linux platform: the record a desktop family gives
// the composition. Each facility of Platform/ that depends on the desktop
// (displays and virtual displays, capture and its access, input, the
// clipboard, the windows under the pointer) is served by one backend per
// desktop family. A family is a folder with one prefix (x11/ X11…, wlroots/
// Wlr…, mutter/ Mutter…, kwin/ KWin…, portal/ Portal…) that includes shared/
// and nothing of another family, and one function, make<Family>Desktop
// (declared in its <Prefix>Desktop.h), that builds this record from the
// desktop chosen at start. The composition (compose/) makes the choice,
// calls the chosen family's function and fills in what the family leaves
// empty (compose/DesktopFallbacks.h): input through the X display or uinput,
// the X display's clipboard and windows, the kernel's monitors and the test
// pattern.
//
// A new family: a folder of its backends, built on shared/; its
// make<Family>Desktop; its DesktopBackend (compose/WaylandDesktop.h) and one
// line in desktopFamily() (compose/LinuxPlatform.cpp).

#include <functional>
#include <memory>
#include <string>

#include "Platform/AccessibilityTrust.h"
#include "Platform/DesktopSharing.h"
#include "Platform/DisplayConfiguration.h"
#include "Platform/InputEvents.h"
#include "Platform/Pasteboard.h"
#include "Platform/ScreenCapture.h"
#include "Platform/ScreenCaptureAccess.h"
#include "Platform/ShellExtension.h"
#include "Platform/UserDefaults.h"
#include "Platform/VirtualDisplays.h"
#include "Platform/linux/shared/DesktopWindows.h"
#include "common/Status.h"

namespace tolvane::platform {

class WaylandDisplays;

// What a family builds its backends from.
struct DesktopContext {
    // The display it streams (":0", "wayland-0").
    std::string display;
    // The desktop's name for people ("GNOME (Mutter)").
    std::string name;
    // "<desktop>: <why it was chosen>", what the screen-recording check shows.
    std::string summary;
    // The host's settings, where portal grants are kept.
    std::shared_ptr<UserDefaults> userDefaults;
    // The ScreenCast portal serves this session: the composition may give a
    // family's picture through it.
    bool screenCastPortal = false;
};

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

// One family's backends. What a family leaves empty, the composition fills.
struct DesktopBackends {
    // The desktop's displays (one object serves both, so that a virtual
    // display appears in the display configuration), its picture and the
    // picture's access; none when the desktop did not answer (`unreachable`
    // says why): the kernel's monitors and the test pattern then.
    std::shared_ptr<VirtualDisplays> virtualDisplays;
    std::shared_ptr<DisplayConfiguration> displayConfiguration;
    std::shared_ptr<ScreenCapture> screenCapture;
    std::shared_ptr<ScreenCaptureAccess> screenCaptureAccess;
    std::string unreachable;
    // What the family offers for input: the composition chooses the way
    // (chooseInputBackend) and the keyboard layout that goes with it.
    InputOffer input;
    // The desktop's clipboard; none: the X display's (XWayland's on a
    // Wayland desktop), else one in memory.
    std::shared_ptr<Pasteboard> pasteboard;
    // The desktop's windows, which the file-manager finder asks what lies
    // under the pointer; none: the X display's (XWayland's on a Wayland
    // desktop, where what lies elsewhere is not known). A compositor that
    // tells what lies under the pointer through a script or an extension of
    // its own answers DesktopWindows::windowAt here.
    std::shared_ptr<DesktopWindows> windows;
    // Only a desktop that shows the sharing has it.
    std::shared_ptr<DesktopSharing> desktopSharing;
    // Only a desktop whose shell needs an extension of the host's has it.
    std::shared_ptr<ShellExtension> shellExtension;
    // What the log's "desktop:" line adds about the family's own parts (a
    // compositor extension of the host's, whether it is there).
    std::string note;
};

using DesktopFamily = DesktopBackends (*)(const DesktopContext&);

// The displays, virtual displays and capture of a compositor that serves
// them itself, and the capture's access (granted while `reachable` says the
// compositor answers); the log says the display streams `through` ("KWin's
// screen casts").
void addCompositorDesktop(const DesktopContext& context, DesktopBackends& backends,
                          std::shared_ptr<WaylandDisplays> displays, std::shared_ptr<ScreenCapture> capture,
                          std::function<bool()> reachable, const std::string& through);

}  // namespace tolvane::platform
