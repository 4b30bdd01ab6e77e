// The Mutter family (GNOME on Wayland): displays through DisplayConfig, the
// picture through screen casts, input and the clipboard through one shared
// remote-desktop session. The host's GNOME Shell extension keeps that session
// through a lock of the screen and tells which window lies under the pointer
// (GNOME tells its windows to no one else).

#include "Platform/linux/mutter/MutterDesktop.h"

#include "Platform/linux/mutter/MutterDisplays.h"
#include "Platform/linux/mutter/MutterInputEvents.h"
#include "Platform/linux/mutter/MutterPasteboard.h"
#include "Platform/linux/mutter/MutterRemoteDesktop.h"
#include "Platform/linux/mutter/MutterScreenCapture.h"
#include "Platform/linux/mutter/MutterShellExtension.h"
#include "Platform/linux/mutter/MutterShellExtensionSetting.h"

namespace tolvane::platform {

DesktopBackends makeMutterDesktop(const DesktopContext& context) {
    DesktopBackends backends;
    auto opened = MutterDisplays::open(std::nullopt);
    if (opened.ok()) {
        auto displays = std::move(opened).value();
        auto extension = std::make_shared<MutterShellExtension>(displays->busAddress());
        backends.note = extension->summary();
        backends.windows = std::make_shared<MutterShellWindows>(extension);
        backends.shellExtension =
            std::make_shared<MutterShellExtensionSetting>(MutterShellExtensionSetting::Options{displays->busAddress(), {}});
        auto remote = MutterRemoteDesktop::make(displays, extension);
        backends.desktopSharing = remote;
        auto capture = std::make_shared<MutterScreenCapture>(displays, remote);
        addCompositorDesktop(context, backends, displays, capture, [capture] { return capture->reachable(); },
                             "Mutter's screen casts");
        backends.input.compositor = std::make_shared<MutterInputEvents>(displays, remote);
        backends.pasteboard = std::make_shared<MutterPasteboard>(remote, MutterPasteboard::Options{});
    } else {
        backends.unreachable = opened.status().text();
    }
    return backends;
}

}  // namespace tolvane::platform
