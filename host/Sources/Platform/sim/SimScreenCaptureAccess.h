#pragma once
// ScreenCaptureAccess with an answer the test sets (granted by default), and
// a request() that answers as scripted and counts its calls.

#include <atomic>
#include <mutex>
#include <string>

#include "Platform/ScreenCaptureAccess.h"

namespace tolvane::platform {

class SimScreenCaptureAccess final : public ScreenCaptureAccess {
public:
    bool preflight() const override { return state() == ScreenCaptureState::granted; }
    ScreenCaptureState state() const override { return state_; }
    std::string waylandDesktop() const override {
        std::lock_guard guard(mutex_);
        return wayland_;
    }
    // Grants when scripted to (then the state is granted), else says why not.
    common::Status request() override {
        ++requests_;
        if (grants_) {
            state_ = ScreenCaptureState::granted;
            return {};
        }
        return common::Status::permissionDenied("refused in the dialog");
    }

    void setGranted(bool granted) { state_ = granted ? ScreenCaptureState::granted : ScreenCaptureState::noDisplay; }
    void setState(ScreenCaptureState state) { state_ = state; }
    void setWaylandDesktop(std::string name) {
        std::lock_guard guard(mutex_);
        wayland_ = std::move(name);
    }
    std::string refusal() const override {
        std::lock_guard guard(mutex_);
        return refusal_;
    }
    void setRefusal(std::string why) {
        std::lock_guard guard(mutex_);
        refusal_ = std::move(why);
    }
    void setRequestGrants(bool grants) { grants_ = grants; }
    int requests() const { return requests_; }

private:
    std::atomic<ScreenCaptureState> state_{ScreenCaptureState::granted};
    mutable std::mutex mutex_;
    std::string wayland_;
    std::string refusal_;
    std::atomic<bool> grants_{true};
    std::atomic<int> requests_{0};
};

}  // namespace tolvane::platform
