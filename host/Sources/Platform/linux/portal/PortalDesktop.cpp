// The portal family (another Wayland compositor): the kernel's monitors, the
// picture through the ScreenCast portal, input through the RemoteDesktop
// portal once the person allowed it (else uinput), each grant kept in the
// host's settings. The portal's compositors tell their windows to no one:
// the finder sees XWayland's alone.

#include "Platform/linux/portal/PortalDesktop.h"

#include "Platform/linux/portal/PortalInputEvents.h"
#include "Platform/linux/portal/PortalScreenCapture.h"
#include "common/Log.h"

namespace tolvane::platform {

DesktopBackends makePortalDesktop(const DesktopContext& context) {
    DesktopBackends backends;
    auto displays = std::make_shared<PortalDisplays>();
    backends.virtualDisplays = displays;
    backends.displayConfiguration = displays;
    auto captureGrant = std::make_shared<PortalGrant>(context.userDefaults, "screenCastRestoreToken");
    backends.screenCapture = std::make_shared<PortalScreenCapture>(displays, captureGrant);
    backends.screenCaptureAccess =
        std::make_shared<PortalScreenCaptureAccess>(captureGrant, PortalCaptureOptions{}, context.summary);
    Log::info("display", "streaming Wayland display " + context.display + " through the ScreenCast portal");
    auto inputGrant = std::make_shared<PortalGrant>(context.userDefaults, "remoteDesktopRestoreToken");
    backends.input.portalServed = PortalInputEvents::served(std::nullopt);
    backends.input.portalGranted = inputGrant->granted();
    backends.input.portal = [inputGrant, displays] {
        auto events = std::make_shared<PortalInputEvents>(inputGrant, displays);
        return InputWay{events, InputRoute::portal, [events] { return events->request(); }};
    };
    return backends;
}

}  // namespace tolvane::platform
