#pragma once
// Whether the process may inject keyboard and mouse input.

namespace tolvane::platform {

class AccessibilityTrust {
public:
    virtual ~AccessibilityTrust() = default;
    virtual bool isTrusted() const = 0;
};

}  // namespace tolvane::platform
