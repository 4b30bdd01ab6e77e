#pragma once
// AccessibilityTrust with an answer the test sets (trusted by default).

#include <atomic>

#include "Platform/AccessibilityTrust.h"

namespace tolvane::platform {

class SimAccessibilityTrust final : public AccessibilityTrust {
public:
    bool isTrusted() const override {
        ++queries_;
        return trusted_;
    }
    void setTrusted(bool trusted) { trusted_ = trusted; }
    int queries() const { return queries_; }

private:
    std::atomic<bool> trusted_{true};
    mutable std::atomic<int> queries_{0};
};

}  // namespace tolvane::platform
