/*
 * Streams the monitor that the ScreenCast portal shares, and reports or asks for the person's
 * consent to it. makeStream() opens nothing itself: it packs an opener that, given the capture
 * loop, opens a session through the grant, takes its PipeWire connection and joins session, video
 * and close notice into one picture source. Streams and the access object meet only in
 * PortalGrant, so when both hold the same one, a consent gained by request() serves later streams,
 * and one gained by a stream shows in state().
 */
#include "Platform/linux/portal/PortalScreenCapture.h"

#include <unistd.h>

#include "Platform/linux/shared/LinuxDisplays.h"
#include "Platform/linux/shared/ComparedPictures.h"
#include "Platform/linux/shared/PipeWireVideo.h"
#include "Platform/linux/shared/CaptureStream.h"
#include "common/Log.h"

namespace tolvane::platform {

namespace {

constexpr const char* kPortalCaptureCategory = "video";

}  // namespace

// The fallback keeps the registry from being empty, so that there is a main display to offer even
// where the kernel lists no connector.
PortalDisplays::PortalDisplays(const std::filesystem::path& drm) {
    const auto connectors = LinuxDisplays::connectors(drm);
    for (const auto& c : connectors) addMonitor(c.name, c.width, c.height, 1, 60, std::nullopt, 0, false);
    if (connectors.empty()) addMonitor(std::string("portal"), 1920, 1080, 1, 60, std::nullopt, 0, false);
}

// Returning true refuses the display whatever the descriptor says. The flag limits the log to one
// line per registry, however often a display is asked for.
bool PortalDisplays::refuseCreate(const VirtualDisplayDescriptor&) {
    if (!logged_) {
        logged_ = true;
        Log::info("display", "the ScreenCast portal makes no virtual displays; the main monitor is streamed");
    }
    return true;
}

PortalScreenCapture::PortalScreenCapture(std::shared_ptr<DisplayConfiguration> displays,
                                         std::shared_ptr<PortalGrant> grant, PortalCaptureOptions options)
    : displays_(std::move(displays)), grant_(std::move(grant)), options_(std::move(options)) {}

PortalScreenCapture::~PortalScreenCapture() = default;

common::StatusOr<std::vector<std::uint32_t>> PortalScreenCapture::shareableDisplays() {
    // The portal shares the monitor the person chose: the main one, to the host.
    const auto main = displays_->mainDisplay();
    // An id of 0 means there is no main display; it must not be passed on as a shareable one.
    if (main == 0) return common::Status::notFound("no monitor to share");
    return std::vector<std::uint32_t>{main};
}

std::unique_ptr<ScreenCapture::Stream> PortalScreenCapture::makeStream(std::uint32_t display,
                                                                       const CaptureSettings& settings,
                                                                       FrameHandler onFrame, StopHandler onStop) {
    // The grant and options are captured by value and `this` is not, so the opener does not depend
    // on the PortalScreenCapture still being there. The display id goes unused, because the portal
    // decides which monitor is shared.
    auto open = [grant = grant_, options = options_](
                    common::IoLoop& loop, std::uint32_t,
                    bool cursor) -> common::StatusOr<std::unique_ptr<CompositorPictureSource>> {
        PortalSession::Options o;
        o.kind = PortalSession::Kind::screenCast;
        o.busAddress = options.busAddress;
        o.cursor = cursor;
        o.answerLimit = options.answerLimit;
        // This can wait for the person's answer to the dialog, up to answerLimit, when no kept
        // grant restores the session.
        auto opened = grant->open(o);
        if (!opened.ok()) {
            // The original code is kept and only the text grows, so a caller can still tell a
            // cancelled dialog from a refusal.
            const common::Status why(opened.status().code(),
                                     "the ScreenCast portal gave no picture (" +
                                         std::string(portalFailureName(portalFailureOf(opened.status()))) +
                                         "): " + opened.status().text());
            Log::warn(kPortalCaptureCategory, why.text());
            return why;
        }
        auto session = std::move(opened).value();
        const auto remote = session->openPipeWireRemote();
        if (!remote.ok()) {
            Log::warn(kPortalCaptureCategory, remote.status().text());
            return remote.status();
        }
        PipeWireTarget target;
        target.remoteFd = *remote;
        // Only the first stream is read; front() relies on an opened session having at least one.
        target.nodeId = session->streams().front().node;
        auto video = openPipeWireVideo(loop, target);
        if (!video.ok()) {
            Log::warn(kPortalCaptureCategory, "the ScreenCast portal's PipeWire stream: " + video.status().text());
            return video.status();
        }
        Log::info(kPortalCaptureCategory, "recording through the ScreenCast portal, PipeWire node " +
                                              std::to_string(target.nodeId));
        // Taken before the session is moved into the picture source below. Moving the unique_ptr
        // leaves the object at its address, so the pointer holds for as long as that session
        // lives.
        PortalSession* closing = session.get();
        // The portal's close comes as an event on the capture loop.
        auto watch = [closing, &loop](std::function<void(const common::Status&)> ended) {
            closing->whenClosed(loop, [ended = std::move(ended)] {
                ended(common::Status::unavailable("the portal closed the screen cast"));
            });
        };
        // A node that does not exist passes this point: the start succeeds, and the failure
        // reaches the stop handler later with this prefix, such as "the portal's PipeWire node
        // 987654: ".
        return castPictures(std::move(session), comparedPictures(std::move(*video)), nullptr,
                            "the portal's PipeWire node " + std::to_string(target.nodeId) + ": ", std::move(watch));
    };
    return makeCompositorCaptureStream("pipewire.video", std::move(open), display, settings, std::move(onFrame),
                                       std::move(onStop));
}

PortalScreenCaptureAccess::PortalScreenCaptureAccess(std::shared_ptr<PortalGrant> grant, PortalCaptureOptions options,
                                                     std::string summary)
    : grant_(std::move(grant)), options_(std::move(options)), summary_(std::move(summary)) {}

// Looks only at the kept grant and opens no session, so asking never raises the dialog.
bool PortalScreenCaptureAccess::preflight() const {
    return grant_->granted();
}

ScreenCaptureState PortalScreenCaptureAccess::state() const {
    return grant_->granted() ? ScreenCaptureState::granted : ScreenCaptureState::needsConsent;
}

// Opens a session just to obtain the grant; the session itself is dropped on return, and later
// streams open their own.
common::Status PortalScreenCaptureAccess::request() {
    PortalSession::Options o;
    o.kind = PortalSession::Kind::screenCast;
    o.busAddress = options_.busAddress;
    // Replaces the limit in options_, which is meant for a starting stream and defaults to 60
    // seconds.
    o.answerLimit = std::chrono::minutes(5);
    const auto session = grant_->open(o);
    if (!session.ok()) {
        Log::warn(kPortalCaptureCategory, "screen sharing not allowed: " + session.status().text());
        return session.status();
    }
    // The person may have agreed and the session opened, yet without a restore token nothing is
    // kept and state() would still say needsConsent, so this counts as a failure.
    if (!grant_->granted()) {
        auto status = common::Status::failed("the portal did not keep the grant (it gave no restore token)");
        Log::warn(kPortalCaptureCategory, status.text());
        return status;
    }
    Log::info(kPortalCaptureCategory, "screen sharing allowed through the ScreenCast portal");
    return {};
}

}  // namespace tolvane::platform
