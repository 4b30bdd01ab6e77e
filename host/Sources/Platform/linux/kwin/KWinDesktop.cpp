// The KWin family (KDE Plasma on Wayland): outputs through KWin's output
// devices and management, the picture through its screen casts, virtual
// displays as its virtual outputs, keyboard and mouse through its fake input,
// the clipboard through data-control (which KWin offers every program, as
// wlroots does).

#include "Platform/linux/shared/DesktopFamily.h"
#include "Platform/linux/FileManagerFinder.h"
#include "Platform/linux/kwin/KWinDisplays.h"
#include "Platform/linux/kwin/KWinInputEvents.h"
#include "Platform/linux/kwin/KWinScreenCapture.h"
#include "Platform/linux/shared/DataControlPasteboard.h"

namespace tolvane::platform {

DesktopBackends makeKWinDesktop(const DesktopContext& context) {
    DesktopBackends backends;
    const std::string& display = context.desktop.display;
    InputOffer input;
    auto opened = KWinDisplays::open(display);
    if (opened.ok()) {
        auto displays = std::move(*opened);
        auto capture = std::make_shared<KWinScreenCapture>(displays);
        addCompositorDesktop(context, backends, displays, capture, [capture] { return capture->reachable(); },
                             "KWin's screen casts");
        input.compositor = std::make_shared<KWinInputEvents>(display, displays);
        input.compositorKeysByEvdev = true;
    } else {
        addNoDesktop(backends, opened.status().text());
    }
    addInput(context, backends, std::move(input));
    auto clipboard = std::make_shared<DataControlPasteboard>(display);
    backends.pasteboard = clipboard->connected() ? clipboard : displayPasteboard(context);
    // KWin lists its windows only to programs it allows its window
    // management: XWayland's are seen.
    backends.finder = std::make_shared<FileManagerFinder>(context.xDisplay, backends.displayConfiguration, std::nullopt,
                                                    std::nullopt, true);
    return backends;
}

}  // namespace tolvane::platform
