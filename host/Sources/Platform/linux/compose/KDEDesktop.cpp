#include "Platform/linux/compose/KDEDesktop.h"

#include "Platform/linux/kwin/KWinDesktop.h"
#include "common/Log.h"

namespace tolvane::platform {

namespace {

constexpr const char* kNoVirtualOutputs =
    "the picture goes through the ScreenCast portal, which streams no virtual output";

}  // namespace

KDEPicture makeKDEPicture(std::shared_ptr<KWinDisplays> displays, std::shared_ptr<KWinScreenCapture> kwin,
                          std::shared_ptr<ScreenCaptureAccess> kwinAccess, std::optional<PortalPicture> portal,
                          FallbackCaptureOptions options) {
    if (!kwin) {
        // KWin refuses this program its casts: the portal's picture.
        if (!portal) return {};
        displays->refuseVirtualOutputs(kNoVirtualOutputs);
        return {portal->capture, portal->access};
    }
    auto watched = [kwin](std::uint32_t display, const CaptureSettings& settings, ScreenCapture::FrameHandler onFrame,
                          ScreenCapture::StopHandler onStop, std::function<void()> streaming) {
        return kwin->makeStream(display, settings, std::move(onFrame), std::move(onStop), std::move(streaming));
    };
    std::function<common::Status()> ready;
    if (portal) {
        ready = [grant = portal->grant]() -> common::Status {
            if (grant->granted()) return {};
            return common::Status::permissionDenied(
                "screen sharing through the ScreenCast portal is not allowed yet (the setup window asks for it)");
        };
    }
    const std::string second = options.second;
    auto capture = std::make_shared<FallbackScreenCapture>(kwin, std::move(watched), portal ? portal->capture : nullptr,
                                                           std::move(ready), std::move(options));
    capture->onFallBack([weak = std::weak_ptr<KWinDisplays>(displays)](const std::string&) {
        if (auto d = weak.lock()) d->refuseVirtualOutputs(kNoVirtualOutputs);
    });
    auto access = std::make_shared<FallbackScreenCaptureAccess>(capture, std::move(kwinAccess),
                                                                portal ? portal->access : nullptr, second);
    return {capture, access};
}

DesktopBackends makeKDEDesktop(const DesktopContext& context) {
    DesktopBackends kde = makeKWinDesktop(context);
    auto displays = std::dynamic_pointer_cast<KWinDisplays>(kde.displayConfiguration);
    if (!displays) return kde;  // KWin does not answer: the composition's fallbacks
    offerPortalInput(context, displays, kde.input);
    std::optional<PortalPicture> portal;
    if (context.screenCastPortal) portal = makePortalPicture(context, displays);
    auto kwin = std::dynamic_pointer_cast<KWinScreenCapture>(kde.screenCapture);
    if (!kwin && portal)
        Log::info("display", "streaming Wayland display " + context.display + " through the ScreenCast portal");
    auto picture = makeKDEPicture(displays, kwin, kde.screenCaptureAccess, std::move(portal));
    kde.screenCapture = picture.capture;
    kde.screenCaptureAccess = picture.access;
    return kde;
}

}  // namespace tolvane::platform
