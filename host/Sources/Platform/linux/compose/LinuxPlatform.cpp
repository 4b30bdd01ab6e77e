#include "Platform/Platform.h"

#include <unistd.h>

#include <cstdlib>

#include "Platform/ProgramFolder.h"
#include "Platform/linux/LinuxAdministratorShell.h"
#include "Platform/linux/LinuxAppLauncher.h"
#include "Platform/linux/LinuxSoundServer.h"
#include "Platform/linux/LinuxCodeSignature.h"
#include "Platform/linux/LinuxHostInfo.h"
#include "Platform/linux/LinuxAutostart.h"
#include "Platform/linux/LinuxNetworkInterfaces.h"
#include "Platform/linux/LinuxOutputDevices.h"
#include "Platform/linux/LinuxPackageUpdates.h"
#include "Platform/linux/LinuxPinPrompt.h"
#include "Platform/linux/LinuxPowerAssertions.h"
#include "Platform/linux/LinuxPowerEvents.h"
#include "Platform/linux/LinuxRestartActions.h"
#include "Platform/linux/LinuxScreenLock.h"
#include "Platform/linux/LinuxServiceAdvertiser.h"
#include "Platform/linux/LinuxSystemAudioCapture.h"
#include "Platform/linux/LinuxSystemSettings.h"
#include "Platform/linux/LinuxUserDefaults.h"
#include "Platform/linux/LinuxUserNotificationCenter.h"
#include "Platform/linux/compose/DesktopFallbacks.h"
#include "Platform/linux/compose/KDEDesktop.h"
#include "Platform/linux/compose/WaylandDesktop.h"
#include "Platform/linux/mutter/MutterDesktop.h"
#include "Platform/linux/portal/PortalDesktop.h"
#include "Platform/linux/shared/PipeWireVideo.h"
#include "Platform/linux/shared/SdBus.h"
#include "Platform/linux/shared/WaylandConnection.h"
#include "Platform/linux/wlroots/WlrDesktop.h"
#include "Platform/linux/x11/X11Connection.h"
#include "Platform/linux/x11/X11Desktop.h"
#include "Platform/linux/x11/X11UserActivity.h"
#include "common/Log.h"

namespace tolvane::platform {

namespace {

// The family that serves each desktop (shared/DesktopFamily.h).
DesktopFamily desktopFamily(DesktopBackend backend) {
    switch (backend) {
        case DesktopBackend::x11: return makeX11Desktop;
        case DesktopBackend::wlroots: return makeWlrootsDesktop;
        case DesktopBackend::mutter: return makeMutterDesktop;
        case DesktopBackend::portal: return makePortalDesktop;
        case DesktopBackend::kwin: return makeKDEDesktop;
        case DesktopBackend::none: break;
    }
    return makeNoDesktop;
}

// Another user's session (the login screen's): its bus, Wayland socket and
// PipeWire, all three reached through the connections its `connect` makes
// (root's, as that user); without them it is not joined.
void joinSessionOf(const DesktopUser& user) {
    if (!user.connect) {
        Log::warn("display", "no connections into the session of uid " + std::to_string(user.uid) +
                                 " were given; not streaming it");
        return;
    }
    const std::string runtime = user.runtimeDirectory.string();
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + runtime + "/bus").c_str(), 1);
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    if (!std::getenv("WAYLAND_DISPLAY")) ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    sdbus::joinSessionsThrough([connect = user.connect] { return connect("bus"); });
    connectPipeWireThrough([connect = user.connect] { return connect("pipewire-0"); });
    // Only its default display: the handed connection is the greeter's
    // compositor whatever WAYLAND_DISPLAY names.
    ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    connectWaylandThrough([connect = user.connect] { return connect("wayland-0"); });
    Log::info("display", "streaming the session of uid " + std::to_string(user.uid) + " in " + runtime);
}

}  // namespace

Platform makeLinuxPlatform(const std::optional<DesktopUser>& user) {
    if (user) joinSessionOf(*user);
    Platform p;
    p.hostInfo = std::make_shared<LinuxHostInfo>();
    p.userDefaults = std::make_shared<LinuxUserDefaults>();
    // The desktop, chosen once: its family serves what depends on it, and
    // the composition what the family does not (DesktopFallbacks.h).
    const DesktopChoice desktop = chooseDesktop(probeDesktop());
    const std::optional<std::string> xDisplay = hostXDisplayName(std::nullopt);
    const DesktopContext context = desktopContext(desktop, p.userDefaults);
    DesktopBackends backends = desktopFamily(desktop.backend)(context);
    Log::info("display", "desktop: " + context.summary + (backends.note.empty() ? "" : "; " + backends.note));
    addDesktop(p, desktop, xDisplay, std::move(backends));
    // What does not depend on the desktop.
    p.networkInterfaces = std::make_shared<LinuxNetworkInterfaces>();
    p.serviceAdvertiser = std::make_shared<LinuxServiceAdvertiser>();
    p.pinPrompt = std::make_shared<LinuxPinPrompt>();
    // The virtual microphone goes into the user's sound-server configuration,
    // so it outlasts the server's restarts; not root's (the login-window copy
    // runs as root, for the greeter's session).
    p.soundServer = std::make_shared<LinuxSoundServer>(LinuxSoundServer::Options{.declarePipeSource = ::geteuid() != 0});
    p.appLauncher = std::make_shared<LinuxAppLauncher>();
    p.codeSignature = std::make_shared<LinuxCodeSignature>();
    auto notices = std::make_shared<LinuxUserNotificationCenter>();
    p.userNotifications = notices;
    p.autostart = std::make_shared<LinuxAutostart>(ProgramFolder::around(p.hostInfo->executablePath()));
    p.powerAssertions = std::make_shared<LinuxPowerAssertions>();
    // Remote input also resets the X screen saver of the streamed display.
    if (xDisplay) p.powerAssertions = std::make_shared<X11UserActivity>(p.powerAssertions, *xDisplay);
    p.screenLockState = std::make_shared<LinuxScreenLockState>();
    p.screenLocker = std::make_shared<LinuxScreenLocker>();
    p.notifications = std::make_shared<LinuxNotifications>(notices);
    p.administratorShell = std::make_shared<LinuxAdministratorShell>();
    p.restartActions = std::make_shared<LinuxRestartActions>();
    p.packageUpdates = std::make_shared<LinuxPackageUpdates>();
    p.systemSettings = std::make_shared<LinuxSystemSettings>();
    p.powerEvents = std::make_shared<LinuxPowerEvents>();
    p.systemAudioCapture = std::make_shared<LinuxSystemAudioCapture>();
    p.outputDevices = std::make_shared<LinuxOutputDevices>();
    return p;
}

}  // namespace tolvane::platform
