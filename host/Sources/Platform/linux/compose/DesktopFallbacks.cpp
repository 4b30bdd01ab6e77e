/*
 * Fills the desktop part of the platform record from what the chosen family built, and puts a
 * substitute where the family left a facility empty. addDesktop drives it: displays and picture
 * first, then a refusal wrapped around the capture access, then input, clipboard, windows and
 * finder. The order matters, since addInput hands the display configuration set in the first step
 * to the XTEST input. addInput gathers the facts about the machine into an InputProbe, and
 * chooseInputBackend decides from that probe alone, touching no device or display.
 */
#include "Platform/linux/compose/DesktopFallbacks.h"

#include <unistd.h>

#include "Platform/fallback/EmptyKeyboardLayout.h"
#include "Platform/fallback/MemoryPasteboard.h"
#include "Platform/fallback/TestPatternCapture.h"
#include "Platform/linux/FileManagerFinder.h"
#include "Platform/linux/LinuxInputEvents.h"
#include "Platform/linux/compose/LinuxAccessibilityTrust.h"
#include "Platform/linux/shared/LinuxDisplays.h"
#include "Platform/linux/shared/LinuxScreenCaptureAccess.h"
#include "Platform/linux/shared/WaylandKeyboardLayout.h"
#include "Platform/linux/x11/X11InputEvents.h"
#include "Platform/linux/x11/X11KeyboardLayout.h"
#include "Platform/linux/x11/X11Pasteboard.h"
#include "Platform/linux/x11/X11Windows.h"
#include "common/Log.h"

namespace tolvane::platform {

namespace {

// The X display's windows on a Wayland desktop that tells its own to no one:
// where none of them lies, what lies there is not known.
class XWaylandWindows final : public DesktopWindows {
public:
    // `shown` may be null, when there is no X display; both methods check for it.
    explicit XWaylandWindows(std::shared_ptr<DesktopWindows> shown) : shown_(std::move(shown)) {}
    std::vector<Window> windows() override { return shown_ ? shown_->windows() : std::vector<Window>{}; }
    At windowAt(Point point) override {
        At at = shown_ ? shown_->windowAt(point) : At{};
        // The X display cannot list native Wayland windows, so its "desktop" only means that no X
        // window is there. Other kinds pass unchanged.
        if (at.kind == At::Kind::desktop) at.kind = At::Kind::unknown;
        return at;
    }

private:
    std::shared_ptr<DesktopWindows> shown_;
};

// The input, its accessibility route and the keyboard layout, from
// chooseInputBackend's decision over the family's offer. Keys that go by
// evdev code on a Wayland desktop type what the compositor's keymap says;
// keys that go by keysym, what the X display's does (XWayland's on a
// Wayland session, also the fallback).
void addInput(Platform& p, const DesktopChoice& desktop, const std::optional<std::string>& xDisplay,
              InputOffer offer) {
    // Dropped before the probe is filled, so that an untrusted compositor counts as absent in
    // everything below, the XTEST check included.
    if (offer.compositor && !offer.compositor->isTrusted()) offer.compositor.reset();
    InputProbe probe{desktop.backend, offer.compositor != nullptr};
    probe.remoteDesktopPortal = offer.portalServed;
    probe.portalGranted = offer.portalGranted;
    probe.xDisplay = xDisplay.has_value();
    probe.uinputWritable = ::access("/dev/uinput", W_OK) == 0;
    // The X display is only tried when the compositor takes no input; with one, the false left
    // here changes nothing, as chooseInputBackend returns before reading it.
    probe.xtestUsable = !offer.compositor && xDisplay && X11InputEvents::usable(*xDisplay);
    const auto decision = chooseInputBackend(probe);
    InputWay way;
    switch (decision.backend) {
        case InputBackendChoice::compositor:
            way = {offer.compositor, InputRoute::compositor, nullptr};
            Log::info("input", "keyboard and mouse through the compositor of " + desktop.display);
            break;
        case InputBackendChoice::portal:
            // The portal's input is made only once it is chosen, so a family that sets
            // portalServed must also supply `portal`.
            way = offer.portal();
            break;
        case InputBackendChoice::xtest:
            // The dereference relies on chooseInputBackend answering xtest only when
            // probe.xDisplay is set.
            way = {std::make_shared<X11InputEvents>(*xDisplay, p.displayConfiguration), InputRoute::xtest, nullptr};
            break;
        case InputBackendChoice::uinput:
            way = {std::make_shared<LinuxInputEvents>(), InputRoute::uinput, nullptr};
            break;
    }
    if (decision.backend != InputBackendChoice::compositor && desktop.backend != DesktopBackend::x11)
        Log::info("input", "keyboard and mouse " + decision.reason);
    p.inputEvents = way.events;
    // The trust holds the same events object as the platform record, so both speak of one input
    // route.
    p.accessibilityTrust = std::make_shared<LinuxAccessibilityTrust>(way.events, way.route, std::move(way.ask));

    std::shared_ptr<KeyboardLayout> xLayout;
    if (xDisplay) xLayout = std::make_shared<X11KeyboardLayout>(*xDisplay);
    // Portal and XTEST input leave this false. With uinput, a wlroots desktop gives true and an
    // X11 session false, so the latter keeps the X display's layout.
    const bool keysByEvdev =
        (decision.backend == InputBackendChoice::compositor && offer.compositorKeysByEvdev) ||
        (decision.backend == InputBackendChoice::uinput && desktop.backend != DesktopBackend::x11);
    if (keysByEvdev && !desktop.display.empty()) {
        // xLayout is null here when there is no X display.
        p.keyboardLayout = std::make_shared<WaylandKeyboardLayout>(desktop.display, xLayout);
    } else if (xLayout) {
        p.keyboardLayout = xLayout;
    } else {
        p.keyboardLayout = std::make_shared<EmptyKeyboardLayout>();
    }
}

// The displays, the capture and its access when the desktop cannot be
// reached (`why`): the kernel's monitors (read-only) and the test pattern.
void addNoDesktop(Platform& p, const std::string& why) {
    Log::warn("display", "no desktop to stream (" + why + "); clients see a test pattern");
    // One object fills both display roles and also feeds the test pattern, so all three work from
    // the same displays.
    auto displays = std::make_shared<LinuxDisplays>();
    p.virtualDisplays = displays;
    p.displayConfiguration = displays;
    p.screenCapture = std::make_shared<TestPatternCapture>(common::systemScheduler(), displays);
    p.screenCaptureAccess = std::make_shared<LinuxScreenCaptureAccess>(nullptr, "none: " + why);
}

}  // namespace

InputDecision chooseInputBackend(const InputProbe& probe) {
    // Comes first, so it wins even over a portal grant or a writable uinput.
    if (probe.compositorTakesInput) return {InputBackendChoice::compositor, "through the compositor"};
    // On KDE Plasma, where KWin refuses this program its fake input, the
    // portal as on the portal's desktops.
    if (probe.desktop == DesktopBackend::portal || probe.desktop == DesktopBackend::kwin) {
        // A kept grant is not enough: the portal must also be served now.
        if (probe.remoteDesktopPortal && probe.portalGranted)
            return {InputBackendChoice::portal, "through the RemoteDesktop portal (allowed earlier)"};
        // Tried before an ungranted portal, so that input does not have to wait for consent.
        if (probe.uinputWritable) {
            return {InputBackendChoice::uinput, probe.remoteDesktopPortal
                                                    ? "through /dev/uinput (the RemoteDesktop portal is not allowed yet)"
                                                    : "through /dev/uinput (the compositor serves no RemoteDesktop portal)"};
        }
        if (probe.remoteDesktopPortal) {
            return {InputBackendChoice::portal,
                    "through the RemoteDesktop portal, once the person allows it in the setup window"};
        }
    }
    // With a writable uinput, XTEST must be usable to win. Without one, a set X display is enough:
    // xtestUsable false and uinputWritable false still give xtest.
    if (probe.xDisplay && (probe.xtestUsable || !probe.uinputWritable)) {
        return {InputBackendChoice::xtest, probe.desktop == DesktopBackend::x11 || probe.desktop == DesktopBackend::none
                                               ? "through the X display (XTEST)"
                                               : "through XWayland (XTEST), which reaches only X programs"};
    }
    // Also the last resort: with nothing usable the backend is still uinput, and only the reason
    // tells that input goes nowhere.
    return {InputBackendChoice::uinput, probe.uinputWritable ? "through /dev/uinput"
                                                             : "nowhere: /dev/uinput is not writable and no desktop takes input"};
}

DesktopContext desktopContext(const DesktopChoice& desktop, std::shared_ptr<UserDefaults> userDefaults) {
    const std::string name = desktopBackendName(desktop.backend);
    return {desktop.display, name, name + ": " + desktop.reason, std::move(userDefaults), desktop.screenCastPortal};
}

DesktopBackends makeNoDesktop(const DesktopContext&) {
    // The empty screenCapture sends addDesktop to addNoDesktop, with desktop.reason as the
    // explanation.
    return {};
}

std::shared_ptr<DesktopWindows> displayWindows(const std::optional<std::string>& xDisplay, bool wayland) {
    std::shared_ptr<DesktopWindows> shown;
    if (xDisplay) shown = std::make_shared<X11Windows>(*xDisplay);
    // Wrapped even when `shown` is null, so a Wayland caller always gets an object; otherwise the
    // result is null without an X display.
    if (wayland) return std::make_shared<XWaylandWindows>(std::move(shown));
    return shown;
}

void addDesktop(Platform& p, const DesktopChoice& desktop, const std::optional<std::string>& xDisplay,
                DesktopBackends family) {
    // screenCapture decides for all four: without it, the family's displays and access are ignored
    // too.
    if (family.screenCapture) {
        p.virtualDisplays = family.virtualDisplays;
        p.displayConfiguration = family.displayConfiguration;
        p.screenCapture = family.screenCapture;
        p.screenCaptureAccess = family.screenCaptureAccess;
    } else {
        addNoDesktop(p, family.unreachable.empty() ? desktop.reason : family.unreachable);
    }
    // Done after both branches, so a refusal covers the family's access as well as the fallback's.
    if (!desktop.refusal.empty() && p.screenCaptureAccess)
        p.screenCaptureAccess = std::make_shared<RefusedScreenCaptureAccess>(p.screenCaptureAccess, desktop.refusal);
    // Only the `input` member is moved from; the rest of `family` is still read below.
    addInput(p, desktop, xDisplay, std::move(family.input));
    if (family.pasteboard) {
        p.pasteboard = family.pasteboard;
    } else if (xDisplay) {
        p.pasteboard = std::make_shared<X11Pasteboard>(*xDisplay);
    } else {
        p.pasteboard = std::make_shared<MemoryPasteboard>();
    }
    // With no desktop at all this is false, so the X display's answers are then taken as they are.
    const bool wayland = desktop.backend != DesktopBackend::x11 && desktop.backend != DesktopBackend::none;
    // The family's own windows are used without the XWayland wrapper.
    auto windows = family.windows ? family.windows : displayWindows(xDisplay, wayland);
    p.finder = std::make_shared<FileManagerFinder>(std::move(windows));
    p.desktopSharing = family.desktopSharing;
    p.shellExtension = family.shellExtension;
}

}  // namespace tolvane::platform
