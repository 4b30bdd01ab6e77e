#pragma once
// The portal family's record of its backends (shared/DesktopFamily.h), and
// its picture and input over another family's displays, for a desktop that
// serves the rest itself (KDE Plasma: KWin's outputs, its fake input where
// it allows it).

#include <memory>

#include "Platform/linux/portal/PortalScreenCapture.h"
#include "Platform/linux/shared/DesktopFamily.h"

namespace tolvane::platform {

DesktopBackends makePortalDesktop(const DesktopContext& context);

// The ScreenCast portal's picture of the main display of `displays` (the
// monitor the person chose, to the portal), its grant kept in the host's
// settings, and the access that asks for it; the streams reach the portal
// with `options`.
struct PortalPicture {
    std::shared_ptr<PortalGrant> grant;
    std::shared_ptr<PortalScreenCapture> capture;
    std::shared_ptr<PortalScreenCaptureAccess> access;
};
PortalPicture makePortalPicture(const DesktopContext& context, std::shared_ptr<DisplayConfiguration> displays,
                                PortalCaptureOptions options = {});

// Puts the RemoteDesktop portal's input into `offer`: whether it serves, a
// grant of it kept, and its input over `displays`, made when chosen.
void offerPortalInput(const DesktopContext& context, std::shared_ptr<DisplayConfiguration> displays,
                      InputOffer& offer);

}  // namespace tolvane::platform
