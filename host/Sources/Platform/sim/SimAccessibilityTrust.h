#pragma once
// AccessibilityTrust with an answer the test sets (trusted by default), the
// route it names, and a request() that answers as scripted.

#include <atomic>
#include <string>

#include "Platform/AccessibilityTrust.h"

namespace tolvane::platform {

class SimAccessibilityTrust final : public AccessibilityTrust {
public:
    bool isTrusted() const override {
        ++queries_;
        return trusted_;
    }
    InputRoute route() const override { return route_; }
    // Trusts from then on when scripted to, else says why not.
    common::Status request() override {
        ++requests_;
        if (grants_) {
            trusted_ = true;
            return {};
        }
        return common::Status::permissionDenied("refused in the dialog");
    }
    void setTrusted(bool trusted) { trusted_ = trusted; }
    void setRoute(InputRoute route) { route_ = route; }
    void setRequestGrants(bool grants) { grants_ = grants; }
    int queries() const { return queries_; }
    int requests() const { return requests_; }

private:
    std::atomic<bool> trusted_{true};
    std::atomic<InputRoute> route_{InputRoute::unknown};
    std::atomic<bool> grants_{true};
    mutable std::atomic<int> queries_{0};
    std::atomic<int> requests_{0};
};

}  // namespace tolvane::platform
