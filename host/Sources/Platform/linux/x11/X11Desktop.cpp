// The X11 family: an X session's displays (RandR), picture (MIT-SHM) and
// windows (the window manager's stacking list); input (XTEST), the clipboard
// (selections) and the keyboard layout (XKB) on the X display are the
// composition's, which every family falls back on.

#include "Platform/linux/x11/X11Desktop.h"

#include "Platform/linux/shared/LinuxScreenCaptureAccess.h"
#include "Platform/linux/x11/X11Displays.h"
#include "Platform/linux/x11/X11ScreenCapture.h"
#include "Platform/linux/x11/X11Windows.h"
#include "common/Log.h"

namespace tolvane::platform {

DesktopBackends makeX11Desktop(const DesktopContext& context) {
    DesktopBackends backends;
    const std::string& display = context.display;
    auto opened = X11Displays::open(display);
    if (opened.ok()) {
        auto displays = std::move(*opened);
        backends.virtualDisplays = displays;
        backends.displayConfiguration = displays;
        auto capture = std::make_shared<X11ScreenCapture>(X11ScreenCapture::Options{display});
        backends.screenCapture = capture;
        backends.screenCaptureAccess =
            std::make_shared<LinuxScreenCaptureAccess>([capture] { return capture->reachable(); }, context.summary);
        Log::info("display", "streaming X display " + display);
    } else {
        backends.unreachable = opened.status().text();
    }
    backends.windows = std::make_shared<X11Windows>(display);
    return backends;
}

}  // namespace tolvane::platform
