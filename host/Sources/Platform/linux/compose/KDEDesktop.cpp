#include "Platform/linux/compose/KDEDesktop.h"

#include "Platform/linux/kwin/KWinDesktop.h"
#include <chrono>
#include <string>

#include "common/Log.h"

namespace tolvane::platform {

namespace {

constexpr const char* kNoVirtualOutputs =
    "the picture goes through the ScreenCast portal, which streams no virtual output";

// How long a request of the portal may wait mid-session, where nobody may be
// at this computer: a kept grant is answered at once (within half a second
// here, Plasma 5.27's portal), while one the portal no longer takes brings
// up its dialog, which the request's end takes away again.
constexpr auto kUnattendedAnswerLimit = std::chrono::seconds(5);

}  // namespace

KDEPicture makeKDEPicture(std::shared_ptr<KWinDisplays> displays, std::shared_ptr<KWinScreenCapture> kwin,
                          std::shared_ptr<ScreenCaptureAccess> kwinAccess, std::optional<PortalPicture> portal,
                          FallbackCaptureOptions options) {
    if (!kwin) {
        // KWin refuses this program its casts: the portal's picture.
        if (!portal) return {};
        displays->refuseVirtualOutputsWhile([] { return std::string(kNoVirtualOutputs); });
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
    // Virtual outputs while a session's picture goes through the portal,
    // which would not stream them; asked of KWin again once none does.
    displays->refuseVirtualOutputsWhile([weak = std::weak_ptr<FallbackScreenCapture>(capture)] {
        auto c = weak.lock();
        return c && c->onSecondWay() > 0 ? std::string(kNoVirtualOutputs) : std::string();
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
    if (context.screenCastPortal) {
        // The portal's picture comes mid-session only where KWin's casts
        // gave none, or where KWin refuses them: no dialog then.
        PortalCaptureOptions unattended;
        unattended.answerLimit = kUnattendedAnswerLimit;
        portal = makePortalPicture(context, displays, unattended);
    }
    auto kwin = std::dynamic_pointer_cast<KWinScreenCapture>(kde.screenCapture);
    if (!kwin && portal)
        Log::info("display", "streaming Wayland display " + context.display + " through the ScreenCast portal");
    auto picture = makeKDEPicture(displays, kwin, kde.screenCaptureAccess, std::move(portal));
    kde.screenCapture = picture.capture;
    kde.screenCaptureAccess = picture.access;
    return kde;
}

}  // namespace tolvane::platform
