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
                                     std::function<bool(std::string&)> ask = nullptr)
        : input_(std::move(input)), route_(route), ask_(std::move(ask)) {}
    bool isTrusted() const override { return input_ && input_->isTrusted(); }
    InputRoute route() const override { return route_; }
    bool request(std::string& why) override {
        if (ask_) return ask_(why);
        return AccessibilityTrust::request(why);
    }

private:
    std::shared_ptr<const InputEvents> input_;
    InputRoute route_;
    std::function<bool(std::string&)> ask_;
};

}  // namespace tolvane::platform
