#pragma once
// Linux grants screen capture to every program of the session: there is no
// permission to ask for, so the answer is always yes.

#include "Platform/ScreenCaptureAccess.h"

namespace tolvane::platform {

class LinuxScreenCaptureAccess final : public ScreenCaptureAccess {
public:
    bool preflight() const override { return true; }
};

}  // namespace tolvane::platform
