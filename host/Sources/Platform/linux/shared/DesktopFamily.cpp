/*
 * Fills the display, capture and access slots of a family's record for a compositor that serves
 * them itself, and logs the route.
 */
#include "Platform/linux/shared/DesktopFamily.h"

#include "Platform/linux/shared/LinuxScreenCaptureAccess.h"
#include "Platform/linux/shared/WaylandDisplays.h"
#include "common/Log.h"

namespace tolvane::platform {

// Replaces those four slots and leaves the others, such as input, pasteboard and `unreachable`, as
// the family set them.
void addCompositorDesktop(const DesktopContext& context, DesktopBackends& backends,
                          std::shared_ptr<WaylandDisplays> displays, std::shared_ptr<ScreenCapture> capture,
                          std::function<bool()> reachable, const std::string& through) {
    backends.virtualDisplays = displays;
    backends.displayConfiguration = displays;
    backends.screenCapture = std::move(capture);
    backends.screenCaptureAccess =
        std::make_shared<LinuxScreenCaptureAccess>(std::move(reachable), context.summary, context.name);
    Log::info("display", "streaming Wayland display " + context.display + " through " + through);
}

}  // namespace tolvane::platform
