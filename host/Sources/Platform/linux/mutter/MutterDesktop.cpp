// The Mutter family (GNOME on Wayland): displays through DisplayConfig, the
// picture through screen casts, input and the clipboard through one shared
// remote-desktop session.

#include "Platform/linux/shared/DesktopFamily.h"
#include "Platform/linux/FileManagerFinder.h"
#include "Platform/linux/mutter/MutterDisplays.h"
#include "Platform/linux/mutter/MutterInputEvents.h"
#include "Platform/linux/mutter/MutterPasteboard.h"
#include "Platform/linux/mutter/MutterRemoteDesktop.h"
#include "Platform/linux/mutter/MutterScreenCapture.h"

namespace tolvane::platform {

DesktopBackends makeMutterDesktop(const DesktopContext& context) {
    DesktopBackends backends;
    InputOffer input;
    auto opened = MutterDisplays::open(std::nullopt);
    if (opened.ok()) {
        auto displays = std::move(opened).value();
        auto remote = MutterRemoteDesktop::make(displays);
        backends.desktopSharing = remote;
        auto capture = std::make_shared<MutterScreenCapture>(displays, remote);
        addCompositorDesktop(context, backends, displays, capture, [capture] { return capture->reachable(); },
                             "Mutter's screen casts");
        input.compositor = std::make_shared<MutterInputEvents>(displays, remote);
        backends.pasteboard = std::make_shared<MutterPasteboard>(remote, MutterPasteboard::Options{});
    } else {
        addNoDesktop(backends, opened.status().text());
        backends.pasteboard = displayPasteboard(context);
    }
    addInput(context, backends, std::move(input));
    // GNOME lists its windows to no one: only XWayland's are seen.
    backends.finder = std::make_shared<FileManagerFinder>(context.xDisplay, backends.displayConfiguration, std::nullopt,
                                                    std::nullopt, true);
    return backends;
}

}  // namespace tolvane::platform
