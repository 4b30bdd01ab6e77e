#include "Platform/linux/shared/DesktopFamily.h"

#include <unistd.h>

#include "Platform/fallback/EmptyKeyboardLayout.h"
#include "Platform/fallback/MemoryPasteboard.h"
#include "Platform/fallback/TestPatternCapture.h"
#include "Platform/linux/compose/LinuxAccessibilityTrust.h"
#include "Platform/linux/shared/LinuxDisplays.h"
#include "Platform/linux/FileManagerFinder.h"
#include "Platform/linux/LinuxInputEvents.h"
#include "Platform/linux/shared/LinuxScreenCaptureAccess.h"
#include "Platform/linux/shared/WaylandDisplays.h"
#include "Platform/linux/shared/WaylandKeyboardLayout.h"
#include "Platform/linux/x11/X11InputEvents.h"
#include "Platform/linux/x11/X11KeyboardLayout.h"
#include "Platform/linux/x11/X11Pasteboard.h"
#include "common/Log.h"

namespace tolvane::platform {

std::string DesktopContext::summary() const {
    return std::string(desktopBackendName(desktop.backend)) + ": " + desktop.reason;
}

InputDecision chooseInputBackend(const InputProbe& probe) {
    if (probe.compositorTakesInput) return {InputBackendChoice::compositor, "through the compositor"};
    if (probe.desktop == DesktopBackend::portal) {
        if (probe.remoteDesktopPortal && probe.portalGranted)
            return {InputBackendChoice::portal, "through the RemoteDesktop portal (allowed earlier)"};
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
    if (probe.xDisplay && (probe.xtestUsable || !probe.uinputWritable)) {
        return {InputBackendChoice::xtest, probe.desktop == DesktopBackend::x11 || probe.desktop == DesktopBackend::none
                                               ? "through the X display (XTEST)"
                                               : "through XWayland (XTEST), which reaches only X programs"};
    }
    return {InputBackendChoice::uinput, probe.uinputWritable ? "through /dev/uinput"
                                                             : "nowhere: /dev/uinput is not writable and no desktop takes input"};
}

void addInput(const DesktopContext& context, DesktopBackends& backends, InputOffer offer) {
    const DesktopChoice& desktop = context.desktop;
    if (offer.compositor && !offer.compositor->isTrusted()) offer.compositor.reset();
    InputProbe probe{desktop.backend, offer.compositor != nullptr};
    probe.remoteDesktopPortal = offer.portalServed;
    probe.portalGranted = offer.portalGranted;
    probe.xDisplay = context.xDisplay.has_value();
    probe.uinputWritable = ::access("/dev/uinput", W_OK) == 0;
    probe.xtestUsable = !offer.compositor && context.xDisplay && X11InputEvents::usable(*context.xDisplay);
    const auto decision = chooseInputBackend(probe);
    InputWay way;
    switch (decision.backend) {
        case InputBackendChoice::compositor:
            way = {offer.compositor, InputRoute::compositor, nullptr};
            Log::info("input", "keyboard and mouse through the compositor of " + desktop.display);
            break;
        case InputBackendChoice::portal:
            way = offer.portal();
            break;
        case InputBackendChoice::xtest:
            way = {std::make_shared<X11InputEvents>(*context.xDisplay, backends.displayConfiguration), InputRoute::xtest,
                   nullptr};
            break;
        case InputBackendChoice::uinput:
            way = {std::make_shared<LinuxInputEvents>(), InputRoute::uinput, nullptr};
            break;
    }
    if (decision.backend != InputBackendChoice::compositor && desktop.backend != DesktopBackend::x11)
        Log::info("input", "keyboard and mouse " + decision.reason);
    backends.inputEvents = way.events;
    backends.accessibilityTrust = std::make_shared<LinuxAccessibilityTrust>(way.events, way.route, std::move(way.ask));

    std::shared_ptr<KeyboardLayout> xLayout;
    if (context.xDisplay) xLayout = std::make_shared<X11KeyboardLayout>(*context.xDisplay);
    const bool keysByEvdev =
        (decision.backend == InputBackendChoice::compositor && offer.compositorKeysByEvdev) ||
        (decision.backend == InputBackendChoice::uinput && desktop.backend != DesktopBackend::x11);
    if (keysByEvdev && !desktop.display.empty()) {
        backends.keyboardLayout = std::make_shared<WaylandKeyboardLayout>(desktop.display, xLayout);
    } else if (xLayout) {
        backends.keyboardLayout = xLayout;
    } else {
        backends.keyboardLayout = std::make_shared<EmptyKeyboardLayout>();
    }
}

std::shared_ptr<Pasteboard> displayPasteboard(const DesktopContext& context) {
    if (context.xDisplay) return std::make_shared<X11Pasteboard>(*context.xDisplay);
    return std::make_shared<MemoryPasteboard>();
}

void addCompositorDesktop(const DesktopContext& context, DesktopBackends& backends,
                          std::shared_ptr<WaylandDisplays> displays, std::shared_ptr<ScreenCapture> capture,
                          std::function<bool()> reachable, const std::string& through) {
    backends.virtualDisplays = displays;
    backends.displayConfiguration = displays;
    backends.screenCapture = std::move(capture);
    backends.screenCaptureAccess = std::make_shared<LinuxScreenCaptureAccess>(
        std::move(reachable), context.summary(), desktopBackendName(context.desktop.backend));
    Log::info("display", "streaming Wayland display " + context.desktop.display + " through " + through);
}

void addNoDesktop(DesktopBackends& backends, const std::string& why) {
    Log::warn("display", "no desktop to stream (" + why + "); clients see a test pattern");
    auto displays = std::make_shared<LinuxDisplays>();
    backends.virtualDisplays = displays;
    backends.displayConfiguration = displays;
    backends.screenCapture = std::make_shared<TestPatternCapture>(common::systemScheduler(), displays);
    backends.screenCaptureAccess = std::make_shared<LinuxScreenCaptureAccess>(nullptr, "none: " + why);
}

DesktopBackends makeNoDesktop(const DesktopContext& context) {
    DesktopBackends backends;
    addNoDesktop(backends, context.desktop.reason);
    addInput(context, backends, {});
    backends.pasteboard = displayPasteboard(context);
    backends.finder = std::make_shared<FileManagerFinder>(context.xDisplay, backends.displayConfiguration);
    return backends;
}

}  // namespace tolvane::platform
