// The wlroots family (sway): outputs through sway's IPC, the picture through
// screen-copy, input through the virtual keyboard and pointer, the clipboard
// through data-control, windows from sway's tree.

#include "Platform/linux/shared/DesktopFamily.h"
#include "Platform/linux/FileManagerFinder.h"
#include "Platform/linux/wlroots/WlrDisplays.h"
#include "Platform/linux/wlroots/WlrInputEvents.h"
#include "Platform/linux/shared/DataControlPasteboard.h"
#include "Platform/linux/wlroots/WlrScreenCapture.h"
#include "common/Files.h"

namespace tolvane::platform {

DesktopBackends makeWlrootsDesktop(const DesktopContext& context) {
    DesktopBackends backends;
    const std::string& display = context.desktop.display;
    const auto swaySocket = common::environment("SWAYSOCK");
    auto opened = WlrDisplays::open(swaySocket.value_or(""), display);
    std::shared_ptr<WlrDisplays> displays = opened.ok() ? *opened : nullptr;
    InputOffer input;
    if (displays) {
        auto capture = std::make_shared<WlrScreenCapture>(display, displays);
        addCompositorDesktop(context, backends, displays, capture, [capture] { return capture->reachable(); },
                             "wlr-screencopy");
        input.compositor = std::make_shared<WlrInputEvents>(display, displays);
        input.compositorKeysByEvdev = true;
    } else {
        addNoDesktop(backends, opened.status().text());
    }
    addInput(context, backends, std::move(input));
    auto clipboard = std::make_shared<DataControlPasteboard>(display);
    backends.pasteboard = clipboard->connected() ? clipboard : displayPasteboard(context);
    // Drops look at sway's windows.
    backends.finder = std::make_shared<FileManagerFinder>(context.xDisplay, backends.displayConfiguration, std::nullopt,
                                                    displays ? swaySocket : std::nullopt);
    return backends;
}

}  // namespace tolvane::platform
