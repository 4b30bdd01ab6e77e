// The KWin family (KDE Plasma on Wayland): outputs through KWin's output
// devices and management, the picture through its screen casts where KWin
// allows them to this program (none otherwise: the composition gives the
// portal's), virtual displays as its virtual outputs, keyboard and mouse
// through its fake input, the clipboard through data-control (which KWin
// offers every program, as wlroots does). KWin tells its windows to no
// Wayland client it does not trust with its window management, but it tells
// them to its scripts: the finder asks a script of the host's
// (KWinWindows.h), and where KWin does not answer, what lies under the
// pointer is not known.

#include "Platform/linux/kwin/KWinDesktop.h"

#include "Platform/linux/kwin/KWinDisplays.h"
#include "Platform/linux/kwin/KWinInputEvents.h"
#include "Platform/linux/kwin/KWinScreenCapture.h"
#include "Platform/linux/kwin/KWinWindows.h"
#include "Platform/linux/shared/DataControlPasteboard.h"

namespace tolvane::platform {

DesktopBackends makeKWinDesktop(const DesktopContext& context) {
    DesktopBackends backends;
    const std::string& display = context.display;
    auto opened = KWinDisplays::open(display);
    if (opened.ok()) {
        auto displays = std::move(*opened);
        backends.virtualDisplays = displays;
        backends.displayConfiguration = displays;
        if (displays->connection()->screencastVersion() > 0) {
            auto capture = std::make_shared<KWinScreenCapture>(displays);
            addCompositorDesktop(context, backends, displays, capture, [capture] { return capture->reachable(); },
                                 "KWin's screen casts");
        }
        backends.input.compositor = std::make_shared<KWinInputEvents>(display, displays);
        backends.input.compositorKeysByEvdev = true;
    } else {
        backends.unreachable = opened.status().text();
    }
    // KWin offers data-control to every program: where KWin answers, its
    // clipboard is taken even when its seat is not there yet (KWin just
    // started); the pasteboard connects once it is.
    auto clipboard = std::make_shared<DataControlPasteboard>(display);
    if (clipboard->connected() || backends.displayConfiguration) backends.pasteboard = clipboard;
    // KWin's scripting service is on the user's session bus.
    backends.windows = std::make_shared<KWinWindows>(std::nullopt);
    return backends;
}

}  // namespace tolvane::platform
