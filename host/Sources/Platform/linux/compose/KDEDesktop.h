#pragma once
// KDE Plasma on Wayland: the KWin family's record (kwin/KWinDesktop.h), with
// the ScreenCast portal's picture where KWin gives none. KWin's outputs,
// fake input and data-control serve whichever way the picture comes: no
// input dialog, the clipboard shared with Wayland programs, the displays
// KWin's. The picture is KWin's own screen casts where KWin allows them to
// this program, falling back to the portal for the rest of the session when
// they give no picture, and tried again at the next session
// (FallbackScreenCapture.h); no virtual outputs are made while a session's
// picture goes through the portal, which would not stream them. Where KWin
// refuses its casts, the portal's from the start (and no virtual outputs).
// The portal is reached mid-session only with a kept grant, and a request
// it does not answer within a few seconds is closed (with the dialog it
// showed instead) and the grant forgotten. Where KWin refuses its fake
// input, the input is the portal's as on the portal's desktops
// (chooseInputBackend).

#include <memory>
#include <optional>

#include "Platform/linux/compose/FallbackScreenCapture.h"
#include "Platform/linux/kwin/KWinDisplays.h"
#include "Platform/linux/kwin/KWinScreenCapture.h"
#include "Platform/linux/portal/PortalDesktop.h"
#include "Platform/linux/shared/DesktopFamily.h"

namespace tolvane::platform {

DesktopBackends makeKDEDesktop(const DesktopContext& context);

// KDE Plasma's picture from its parts: KWin's casts (none: KWin refuses
// them) with their access, falling back to the portal's picture (none: no
// portal serves). Nothing where neither gives one.
struct KDEPicture {
    std::shared_ptr<ScreenCapture> capture;
    std::shared_ptr<ScreenCaptureAccess> access;
};
KDEPicture makeKDEPicture(std::shared_ptr<KWinDisplays> displays, std::shared_ptr<KWinScreenCapture> kwin,
                          std::shared_ptr<ScreenCaptureAccess> kwinAccess, std::optional<PortalPicture> portal,
                          FallbackCaptureOptions options = {});

}  // namespace tolvane::platform
