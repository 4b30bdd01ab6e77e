#pragma once
// Whether the process may record the screen, asked without prompting.

namespace tolvane::platform {

class ScreenCaptureAccess {
public:
    virtual ~ScreenCaptureAccess() = default;
    virtual bool preflight() const = 0;
};

}  // namespace tolvane::platform
