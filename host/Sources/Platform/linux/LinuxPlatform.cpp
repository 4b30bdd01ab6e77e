#include "Platform/Platform.h"

#include <unistd.h>

#include "Platform/linux/LinuxAccessibilityTrust.h"
#include "Platform/linux/LinuxAppLauncher.h"
#include "Platform/linux/LinuxAudioHAL.h"
#include "Platform/linux/LinuxCodeSignature.h"
#include "Platform/linux/LinuxDisplays.h"
#include "Platform/linux/mutter/MutterDisplays.h"
#include "Platform/linux/mutter/MutterInputEvents.h"
#include "Platform/linux/mutter/MutterPasteboard.h"
#include "Platform/linux/mutter/MutterScreenCapture.h"
#include "Platform/linux/portal/PortalInputEvents.h"
#include "Platform/linux/portal/PortalScreenCapture.h"
#include "Platform/linux/wlroots/WlrDisplays.h"
#include "Platform/linux/WaylandDesktop.h"
#include "Platform/linux/wlroots/WlrInputEvents.h"
#include "Platform/linux/shared/WaylandKeyboardLayout.h"
#include "Platform/linux/wlroots/WlrPasteboard.h"
#include "Platform/linux/wlroots/WlrScreenCapture.h"
#include "Platform/linux/x11/X11Connection.h"
#include "Platform/linux/x11/X11Displays.h"
#include "Platform/linux/x11/X11ScreenCapture.h"
#include "common/Files.h"
#include "common/Log.h"
#include "Platform/linux/LinuxFinder.h"
#include "Platform/linux/LinuxHostInfo.h"
#include "Platform/linux/LinuxInputEvents.h"
#include "Platform/linux/x11/X11Connection.h"
#include "Platform/linux/x11/X11InputEvents.h"
#include "Platform/linux/x11/X11KeyboardLayout.h"
#include "Platform/linux/x11/X11Pasteboard.h"
#include "Platform/linux/x11/X11UserActivity.h"
#include "Platform/linux/LinuxLoginItems.h"
#include "Platform/linux/LinuxNetworkInterfaces.h"
#include "Platform/linux/LinuxUserNotificationCenter.h"
#include "Platform/linux/LinuxOutputDevices.h"
#include "Platform/linux/LinuxPinPrompt.h"
#include "Platform/linux/LinuxScreenCaptureAccess.h"
#include "Platform/linux/LinuxServiceAdvertiser.h"
#include "Platform/linux/LinuxSystemAudioCapture.h"
#include "Platform/linux/LinuxUserDefaults.h"
#include "Platform/fallback/EmptyKeyboardLayout.h"
#include "Platform/fallback/MemoryPasteboard.h"
#include "Platform/fallback/TestPatternCapture.h"
#include "Platform/linux/LinuxPowerAssertions.h"
#include "Platform/linux/LinuxScreenLock.h"
#include "Platform/linux/LinuxAdministratorShell.h"
#include "Platform/linux/LinuxRestartActions.h"
#include "Platform/linux/LinuxPackageUpdates.h"
#include "Platform/linux/LinuxSystemSettings.h"
#include "Platform/linux/LinuxPowerEvents.h"

namespace tolvane::platform {

Platform makeLinuxPlatform() {
    Platform p;
    p.hostInfo = std::make_shared<LinuxHostInfo>();
    p.userDefaults = std::make_shared<LinuxUserDefaults>();
    p.networkInterfaces = std::make_shared<LinuxNetworkInterfaces>();
    p.serviceAdvertiser = std::make_shared<LinuxServiceAdvertiser>();
    p.pinPrompt = std::make_shared<LinuxPinPrompt>();
    {
        // The virtual microphone goes into the user's sound-server
        // configuration, so it outlasts the server's restarts; not root's
        // (the login-window copy runs as root, for the greeter's session).
        LinuxAudioHAL::Options audio;
        audio.declarePipeSource = ::geteuid() != 0;
        p.audioHAL = std::make_shared<LinuxAudioHAL>(std::move(audio));
    }
    p.appLauncher = std::make_shared<LinuxAppLauncher>();
    p.codeSignature = std::make_shared<LinuxCodeSignature>();
    // Which desktop's picture and displays: the Wayland compositor's on a
    // Wayland session (never XWayland's root window), the X display's on an
    // X session; without either, the monitors of /sys/class/drm and the test
    // pattern; another compositor through the desktop portal. On wlroots and
    // Mutter input goes through the compositor, on another compositor through
    // the RemoteDesktop portal or uinput (chooseInputBackend); the keyboard
    // layout comes from the compositor's keymap where keys go by evdev code,
    // else from DISPLAY; the clipboard but on wlroots and Mutter still goes
    // through DISPLAY (XWayland's, on a Wayland session).
    const auto desktop = chooseDesktop(probeDesktop());
    Log::info("display", std::string("desktop: ") + desktopBackendName(desktop.backend) + ": " + desktop.reason);
    const auto xDisplay = hostXDisplayName(std::nullopt);
    std::string xWhy = desktop.reason;
    std::shared_ptr<X11Displays> x11Displays =
        desktop.backend == DesktopBackend::x11 ? X11Displays::open(desktop.display, &xWhy) : nullptr;
    std::shared_ptr<WlrDisplays> swayDisplays;
    std::shared_ptr<MutterDisplays> mutterDisplays;
    std::shared_ptr<PortalDisplays> portalDisplays;
    std::string waylandWhy = desktop.reason;
    if (desktop.backend == DesktopBackend::wlroots) {
        swayDisplays = WlrDisplays::open(common::environment("SWAYSOCK").value_or(""), desktop.display, &waylandWhy);
    } else if (desktop.backend == DesktopBackend::mutter) {
        mutterDisplays = MutterDisplays::open(std::nullopt, {}, &waylandWhy);
    } else if (desktop.backend == DesktopBackend::portal) {
        portalDisplays = std::make_shared<PortalDisplays>();
    }
    std::shared_ptr<LinuxDisplays> drmDisplays;
    if (x11Displays) {
        p.virtualDisplays = x11Displays;
        p.displayConfiguration = x11Displays;
    } else if (swayDisplays) {
        p.virtualDisplays = swayDisplays;
        p.displayConfiguration = swayDisplays;
    } else if (mutterDisplays) {
        p.virtualDisplays = mutterDisplays;
        p.displayConfiguration = mutterDisplays;
    } else if (portalDisplays) {
        p.virtualDisplays = portalDisplays;
        p.displayConfiguration = portalDisplays;
    } else {
        drmDisplays = std::make_shared<LinuxDisplays>();
        p.virtualDisplays = drmDisplays;
        p.displayConfiguration = drmDisplays;
    }
    // Input goes to the Wayland compositor the host streams (wlroots' virtual
    // devices, Mutter's remote desktop) when it takes it, else to the X
    // display; uinput only where there is none (or it does not answer and
    // uinput can be written).
    std::shared_ptr<InputEvents> waylandInput;
    if (swayDisplays) {
        waylandInput = std::make_shared<WlrInputEvents>(desktop.display, p.displayConfiguration);
    } else if (mutterDisplays) {
        waylandInput = std::make_shared<MutterInputEvents>(mutterDisplays);
    }
    if (waylandInput && !waylandInput->isTrusted()) waylandInput.reset();
    InputProbe inputProbe{desktop.backend, waylandInput != nullptr};
    inputProbe.xDisplay = xDisplay.has_value();
    inputProbe.uinputWritable = ::access("/dev/uinput", W_OK) == 0;
    inputProbe.xtestUsable = !waylandInput && xDisplay && X11InputEvents::usable(*xDisplay);
    // On another compositor the person allows the RemoteDesktop portal once; its grant is kept.
    std::shared_ptr<PortalGrant> inputGrant;
    if (portalDisplays) {
        inputGrant = std::make_shared<PortalGrant>(p.userDefaults, "remoteDesktopRestoreToken");
        inputProbe.remoteDesktopPortal = PortalInputEvents::served(std::nullopt);
        inputProbe.portalGranted = inputGrant->granted();
    }
    const auto input = chooseInputBackend(inputProbe);
    std::function<common::Status()> askForInput;
    InputRoute route = InputRoute::uinput;
    switch (input.backend) {
        case InputBackendChoice::compositor:
            p.inputEvents = waylandInput;
            route = InputRoute::compositor;
            Log::info("input", "keyboard and mouse through the compositor of " + desktop.display);
            break;
        case InputBackendChoice::portal: {
            auto portalInput = std::make_shared<PortalInputEvents>(inputGrant, portalDisplays);
            askForInput = [portalInput] { return portalInput->request(); };
            p.inputEvents = portalInput;
            route = InputRoute::portal;
            break;
        }
        case InputBackendChoice::xtest:
            p.inputEvents = std::make_shared<X11InputEvents>(*xDisplay, p.displayConfiguration);
            route = InputRoute::xtest;
            break;
        case InputBackendChoice::uinput:
            p.inputEvents = std::make_shared<LinuxInputEvents>();
            break;
    }
    if (input.backend != InputBackendChoice::compositor && desktop.backend != DesktopBackend::x11)
        Log::info("input", "keyboard and mouse " + input.reason);
    p.accessibilityTrust = std::make_shared<LinuxAccessibilityTrust>(p.inputEvents, route, askForInput);
    // Keys that go by evdev code on a Wayland desktop (wlroots' virtual
    // keyboard, uinput) type what the compositor's keymap says; keys that go
    // by keysym, what the X display's keymap does (XWayland's on a Wayland
    // session, also the fallback). Without a desktop there is no layout to read.
    std::shared_ptr<KeyboardLayout> xLayout;
    if (xDisplay) xLayout = std::make_shared<X11KeyboardLayout>(*xDisplay);
    const bool keysByEvdev = (swayDisplays && input.backend == InputBackendChoice::compositor) ||
                             (desktop.backend != DesktopBackend::x11 && input.backend == InputBackendChoice::uinput);
    if (keysByEvdev && !desktop.display.empty()) {
        p.keyboardLayout = std::make_shared<WaylandKeyboardLayout>(desktop.display, xLayout);
    } else if (xLayout) {
        p.keyboardLayout = xLayout;
    } else {
        p.keyboardLayout = std::make_shared<EmptyKeyboardLayout>();
    }
    p.userNotifications = std::make_shared<LinuxUserNotificationCenter>();
    p.loginItems = std::make_shared<LinuxLoginItems>(LinuxLoginItems::bundleOf(p.hostInfo->executablePath()));
    p.powerAssertions = std::make_shared<LinuxPowerAssertions>();
    // Remote input also resets the X screen saver of the streamed display.
    if (xDisplay) p.powerAssertions = std::make_shared<X11UserActivity>(p.powerAssertions, *xDisplay);
    p.screenLockState = std::make_shared<LinuxScreenLockState>();
    p.screenLocker = std::make_shared<LinuxScreenLocker>();
    p.notifications = std::make_shared<LinuxNotifications>();
    p.administratorShell = std::make_shared<LinuxAdministratorShell>();
    p.restartActions = std::make_shared<LinuxRestartActions>();
    p.packageUpdates = std::make_shared<LinuxPackageUpdates>();
    p.systemSettings = std::make_shared<LinuxSystemSettings>();
    p.powerEvents = std::make_shared<LinuxPowerEvents>();
    const std::string summary = std::string(desktopBackendName(desktop.backend)) + ": " + desktop.reason;
    if (x11Displays) {
        auto capture = std::make_shared<X11ScreenCapture>(X11ScreenCapture::Options{desktop.display});
        p.screenCapture = capture;
        p.screenCaptureAccess =
            std::make_shared<LinuxScreenCaptureAccess>([capture] { return capture->reachable(); }, summary);
        Log::info("display", "streaming X display " + desktop.display);
    } else if (swayDisplays) {
        auto capture = std::make_shared<WlrScreenCapture>(desktop.display, swayDisplays);
        p.screenCapture = capture;
        p.screenCaptureAccess =
            std::make_shared<LinuxScreenCaptureAccess>([capture] { return capture->reachable(); }, summary,
                                                       desktopBackendName(desktop.backend));
        Log::info("display", "streaming Wayland display " + desktop.display + " through wlr-screencopy");
    } else if (mutterDisplays) {
        auto capture = std::make_shared<MutterScreenCapture>(mutterDisplays);
        p.screenCapture = capture;
        p.screenCaptureAccess =
            std::make_shared<LinuxScreenCaptureAccess>([capture] { return capture->reachable(); }, summary,
                                                       desktopBackendName(desktop.backend));
        Log::info("display", "streaming Wayland display " + desktop.display + " through Mutter's screen casts");
    } else if (portalDisplays) {
        // The grant the person gives once in the portal's dialog is kept in the host's settings.
        auto grant = std::make_shared<PortalGrant>(p.userDefaults, "screenCastRestoreToken");
        p.screenCapture = std::make_shared<PortalScreenCapture>(portalDisplays, grant);
        p.screenCaptureAccess = std::make_shared<PortalScreenCaptureAccess>(grant, PortalCaptureOptions{}, summary);
        Log::info("display", "streaming Wayland display " + desktop.display + " through the ScreenCast portal");
    } else {
        const std::string why = desktop.backend == DesktopBackend::x11 ? xWhy : waylandWhy;
        Log::warn("display", "no desktop to stream (" + why + "); clients see a test pattern");
        p.screenCapture = std::make_shared<TestPatternCapture>(common::systemScheduler(), drmDisplays);
        p.screenCaptureAccess = std::make_shared<LinuxScreenCaptureAccess>(nullptr, "none: " + why);
    }
    p.systemAudioCapture = std::make_shared<LinuxSystemAudioCapture>();
    p.outputDevices = std::make_shared<LinuxOutputDevices>();
    // Mutter's clipboard through a remote-desktop session on GNOME, the
    // compositor's on wlroots (data-control), else the X display's; without
    // any there is none to share and the pasteboard stays in memory.
    std::shared_ptr<WlrPasteboard> waylandPasteboard;
    if (desktop.backend == DesktopBackend::wlroots)
        waylandPasteboard = std::make_shared<WlrPasteboard>(desktop.display);
    if (mutterDisplays) {
        MutterPasteboard::Options options;
        options.busAddress = mutterDisplays->busAddress();
        p.pasteboard = std::make_shared<MutterPasteboard>(options);
    } else if (waylandPasteboard && waylandPasteboard->connected()) {
        p.pasteboard = waylandPasteboard;
    } else if (xDisplay) {
        p.pasteboard = std::make_shared<X11Pasteboard>(*xDisplay);
    } else {
        p.pasteboard = std::make_shared<MemoryPasteboard>();
    }
    // Drops look at sway's windows on sway; other Wayland desktops show their
    // windows to no one (only XWayland's are seen).
    std::optional<std::string> swaySocket;
    if (swayDisplays) swaySocket = common::environment("SWAYSOCK");
    const bool windowsHidden = desktop.backend == DesktopBackend::mutter || desktop.backend == DesktopBackend::portal;
    p.finder = std::make_shared<LinuxFinder>(xDisplay, p.displayConfiguration, std::nullopt, swaySocket, windowsHidden);
    return p;
}

}  // namespace tolvane::platform
