#pragma once
// Screen capture on a Wayland compositor that serves its picture only
// through the desktop portal (org.freedesktop.portal.ScreenCast: KDE Plasma
// and others). Each stream opens a portal session of the monitor the person
// chose (PortalSession), asks the portal for its PipeWire connection
// (OpenPipeWireRemote) and reads the node the portal names through
// PipeWireVideo. The first session asks the person in the portal's dialog;
// its grant is kept (PortalGrant) and later sessions start without one.
// A refusal, a cancelled dialog, a node that does not exist, the portal
// closing the session: a log line (category "video") and the stream ends
// through its stop handler.
//
// The portal shares what the person chose and makes no monitors: the host
// lists one display, the monitor the portal shares (PortalDisplays), and
// refuses virtual displays, so a session streams the main monitor instead.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Platform/DisplayRegistry.h"
#include "Platform/ScreenCapture.h"
#include "Platform/ScreenCaptureAccess.h"
#include "Platform/linux/portal/PortalSession.h"

namespace tolvane::platform {

// The displays of a portal session: the monitors the kernel lists (or one of
// 1920 by 1080 when it lists none), read-only; no virtual displays.
class PortalDisplays final : public DisplayRegistry {
public:
    explicit PortalDisplays(const std::filesystem::path& drm = "/sys/class/drm");

protected:
    bool refuseCreate(const VirtualDisplayDescriptor&) override;

private:
    bool logged_ = false;
};

// How the capture reaches the portal.
struct PortalCaptureOptions {
    std::optional<std::string> busAddress;  // the user's session bus when none
    // How long the first session waits for the person to answer the dialog.
    std::chrono::milliseconds answerLimit = std::chrono::seconds(60);
};

class PortalScreenCapture final : public ScreenCapture {
public:
    PortalScreenCapture(std::shared_ptr<DisplayConfiguration> displays, std::shared_ptr<PortalGrant> grant,
                        PortalCaptureOptions options = {});
    ~PortalScreenCapture() override;

    common::StatusOr<std::vector<std::uint32_t>> shareableDisplays() override;
    std::unique_ptr<Stream> makeStream(std::uint32_t display, const CaptureSettings& settings, FrameHandler onFrame,
                                       StopHandler onStop) override;

private:
    std::shared_ptr<DisplayConfiguration> displays_;
    std::shared_ptr<PortalGrant> grant_;
    PortalCaptureOptions options_;
};

// Granted once the person allowed the picture (a grant is kept); before that
// the portal's one-time consent is needed, which request() asks for (it shows
// the portal's dialog and waits for the answer).
class PortalScreenCaptureAccess final : public ScreenCaptureAccess {
public:
    PortalScreenCaptureAccess(std::shared_ptr<PortalGrant> grant, PortalCaptureOptions options, std::string summary);
    bool preflight() const override;
    ScreenCaptureState state() const override;
    std::string summary() const override { return summary_; }
    std::string waylandDesktop() const override { return "the ScreenCast portal"; }
    common::Status request() override;

private:
    std::shared_ptr<PortalGrant> grant_;
    PortalCaptureOptions options_;
    std::string summary_;
};

}  // namespace tolvane::platform
