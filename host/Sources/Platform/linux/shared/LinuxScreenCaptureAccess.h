#pragma once
// Linux asks no permission to record the screen where the host captures it
// itself: every program of an X session may read the X display, and GNOME
// and wlroots compositors serve their own session's programs without a
// dialog. The answer is whether the desktop the host streams can be reached
// now; without one there is nothing to record. `summary` says which desktop
// was chosen and why (see compose/WaylandDesktop.h).

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "Platform/ScreenCaptureAccess.h"

namespace tolvane::platform {

class LinuxScreenCaptureAccess final : public ScreenCaptureAccess {
public:
    // `waylandDesktop`: the compositor's name on a Wayland session, else empty.
    explicit LinuxScreenCaptureAccess(std::function<bool()> reachable = nullptr, std::string summary = {},
                                      std::string waylandDesktop = {})
        : reachable_(std::move(reachable)), summary_(std::move(summary)), wayland_(std::move(waylandDesktop)) {}
    bool preflight() const override { return reachable_ && reachable_(); }
    std::string summary() const override { return summary_; }
    std::string waylandDesktop() const override { return wayland_; }

private:
    std::function<bool()> reachable_;
    std::string summary_;
    std::string wayland_;
};

// A family's access with the desktop's refusal (DesktopChoice::refusal) told.
class RefusedScreenCaptureAccess final : public ScreenCaptureAccess {
public:
    RefusedScreenCaptureAccess(std::shared_ptr<ScreenCaptureAccess> access, std::string refusal)
        : access_(std::move(access)), refusal_(std::move(refusal)) {}
    bool preflight() const override { return access_->preflight(); }
    ScreenCaptureState state() const override { return access_->state(); }
    std::string summary() const override { return access_->summary(); }
    std::string waylandDesktop() const override { return access_->waylandDesktop(); }
    std::string refusal() const override { return refusal_; }
    common::Status request() override { return access_->request(); }

private:
    std::shared_ptr<ScreenCaptureAccess> access_;
    std::string refusal_;
};

}  // namespace tolvane::platform
