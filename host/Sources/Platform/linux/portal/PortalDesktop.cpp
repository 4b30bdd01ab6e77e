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

PortalPicture makePortalPicture(const DesktopContext& context, std::shared_ptr<DisplayConfiguration> displays,
                                PortalCaptureOptions options) {
    PortalPicture picture;
    picture.grant = std::make_shared<PortalGrant>(context.userDefaults, "screenCastRestoreToken");
    picture.capture = std::make_shared<PortalScreenCapture>(std::move(displays), picture.grant, std::move(options));
    picture.access = std::make_shared<PortalScreenCaptureAccess>(picture.grant, PortalCaptureOptions{}, context.summary);
    return picture;
}

void offerPortalInput(const DesktopContext& context, std::shared_ptr<DisplayConfiguration> displays,
                      InputOffer& offer) {
    auto inputGrant = std::make_shared<PortalGrant>(context.userDefaults, "remoteDesktopRestoreToken");
    offer.portalServed = PortalInputEvents::served(std::nullopt);
    offer.portalGranted = inputGrant->granted();
    offer.portal = [inputGrant, displays = std::move(displays)] {
        auto events = std::make_shared<PortalInputEvents>(inputGrant, displays);
        return InputWay{events, InputRoute::portal, [events] { return events->request(); }};
    };
}

DesktopBackends makePortalDesktop(const DesktopContext& context) {
    DesktopBackends backends;
    auto displays = std::make_shared<PortalDisplays>();
    backends.virtualDisplays = displays;
    backends.displayConfiguration = displays;
    auto picture = makePortalPicture(context, displays);
    backends.screenCapture = picture.capture;
    backends.screenCaptureAccess = picture.access;
    Log::info("display", "streaming Wayland display " + context.display + " through the ScreenCast portal");
    offerPortalInput(context, displays, backends.input);
    return backends;
}

}  // namespace tolvane::platform
