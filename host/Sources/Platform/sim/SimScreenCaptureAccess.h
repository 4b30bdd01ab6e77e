#pragma once
// ScreenCaptureAccess with an answer the test sets (granted by default).

#include <atomic>

#include "Platform/ScreenCaptureAccess.h"

namespace tolvane::platform {

class SimScreenCaptureAccess final : public ScreenCaptureAccess {
public:
    bool preflight() const override { return granted_; }
    void setGranted(bool granted) { granted_ = granted; }

private:
    std::atomic<bool> granted_{true};
};

}  // namespace tolvane::platform
