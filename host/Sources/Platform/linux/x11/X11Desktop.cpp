// The X11 family: an X session's displays (RandR), picture (MIT-SHM), input
// (XTEST), clipboard (selections), keyboard layout (XKB) and windows.

#include "Platform/linux/shared/DesktopFamily.h"
#include "Platform/linux/FileManagerFinder.h"
#include "Platform/linux/shared/LinuxScreenCaptureAccess.h"
#include "Platform/linux/x11/X11Displays.h"
#include "Platform/linux/x11/X11ScreenCapture.h"
#include "common/Log.h"

namespace tolvane::platform {

DesktopBackends makeX11Desktop(const DesktopContext& context) {
    DesktopBackends backends;
    const std::string& display = context.desktop.display;
    auto opened = X11Displays::open(display);
    if (opened.ok()) {
        auto displays = std::move(*opened);
        backends.virtualDisplays = displays;
        backends.displayConfiguration = displays;
        auto capture = std::make_shared<X11ScreenCapture>(X11ScreenCapture::Options{display});
        backends.screenCapture = capture;
        backends.screenCaptureAccess =
            std::make_shared<LinuxScreenCaptureAccess>([capture] { return capture->reachable(); }, context.summary());
        Log::info("display", "streaming X display " + display);
    } else {
        addNoDesktop(backends, opened.status().text());
    }
    addInput(context, backends, {});
    backends.pasteboard = displayPasteboard(context);
    backends.finder = std::make_shared<FileManagerFinder>(context.xDisplay, backends.displayConfiguration);
    return backends;
}

}  // namespace tolvane::platform
