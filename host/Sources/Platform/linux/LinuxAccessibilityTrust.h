#pragma once
// AccessibilityTrust on Linux: the answer of the input backend in use, which
// is ready only when it can really send events (an X display that answers
// and speaks XTEST, or a uinput device it created).

#include <memory>

#include "Platform/AccessibilityTrust.h"
#include "Platform/InputEvents.h"

namespace tolvane::platform {

class LinuxAccessibilityTrust final : public AccessibilityTrust {
public:
    explicit LinuxAccessibilityTrust(std::shared_ptr<const InputEvents> input) : input_(std::move(input)) {}
    bool isTrusted() const override { return input_ && input_->isTrusted(); }

private:
    std::shared_ptr<const InputEvents> input_;
};

}  // namespace tolvane::platform
