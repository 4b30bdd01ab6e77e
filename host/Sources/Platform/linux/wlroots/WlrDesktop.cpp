// The wlroots family (sway): outputs through sway's IPC, the picture through
// screen-copy, input through the virtual keyboard and pointer, the clipboard
// through data-control, windows from sway's tree.

#include "Platform/linux/wlroots/WlrDesktop.h"

#include "Platform/linux/shared/DataControlPasteboard.h"
#include "Platform/linux/wlroots/WlrDisplays.h"
#include "Platform/linux/wlroots/WlrInputEvents.h"
#include "Platform/linux/wlroots/WlrScreenCapture.h"
#include "Platform/linux/wlroots/WlrWindows.h"
#include "common/Files.h"

namespace tolvane::platform {

DesktopBackends makeWlrootsDesktop(const DesktopContext& context) {
    DesktopBackends backends;
    const std::string& display = context.display;
    const auto swaySocket = common::environment("SWAYSOCK");
    auto opened = WlrDisplays::open(swaySocket.value_or(""), display);
    if (opened.ok()) {
        auto displays = std::move(*opened);
        auto capture = std::make_shared<WlrScreenCapture>(display, displays);
        addCompositorDesktop(context, backends, displays, capture, [capture] { return capture->reachable(); },
                             "wlr-screencopy");
        backends.input.compositor = std::make_shared<WlrInputEvents>(display, displays);
        backends.input.compositorKeysByEvdev = true;
        // Drops look at sway's windows.
        backends.windows = std::make_shared<WlrWindows>(swaySocket.value_or(""));
    } else {
        backends.unreachable = opened.status().text();
    }
    auto clipboard = std::make_shared<DataControlPasteboard>(display);
    if (clipboard->connected()) backends.pasteboard = clipboard;
    return backends;
}

}  // namespace tolvane::platform
