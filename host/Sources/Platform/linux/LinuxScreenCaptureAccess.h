#pragma once
// Linux asks no permission to record the screen: every program of the X
// session may. The answer is whether the X display the host streams can be
// reached now; without one there is nothing to record.

#include <functional>
#include <utility>

#include "Platform/ScreenCaptureAccess.h"

namespace tolvane::platform {

class LinuxScreenCaptureAccess final : public ScreenCaptureAccess {
public:
    explicit LinuxScreenCaptureAccess(std::function<bool()> reachable = nullptr) : reachable_(std::move(reachable)) {}
    bool preflight() const override { return reachable_ && reachable_(); }

private:
    std::function<bool()> reachable_;
};

}  // namespace tolvane::platform
