#pragma once
// AccessibilityTrust on Linux: the answer of the input backend in use, which
// is ready only when it can really send events (an X display that answers
// and speaks XTEST, a uinput device it created, a compositor that took its
// session, a portal grant kept).

#include <functional>
#include <memory>

#include "Platform/AccessibilityTrust.h"
#include "Platform/InputEvents.h"

namespace tolvane::platform {

class LinuxAccessibilityTrust final : public AccessibilityTrust {
public:
    // `ask`: how the backend asks the person for input, where it can.
    explicit LinuxAccessibilityTrust(std::shared_ptr<const InputEvents> input, InputRoute route = InputRoute::unknown,
                                     std::function<common::Status()> ask = nullptr)
        : input_(std::move(input)), route_(route), ask_(std::move(ask)) {}
    bool isTrusted() const override { return input_ && input_->isTrusted(); }
    InputRoute route() const override { return route_; }
    common::Status request() override {
        if (ask_) return ask_();
        return AccessibilityTrust::request();
    }

private:
    std::shared_ptr<const InputEvents> input_;
    InputRoute route_;
    std::function<common::Status()> ask_;
};

}  // namespace tolvane::platform
