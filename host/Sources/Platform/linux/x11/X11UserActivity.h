#pragma once
// PowerAssertions for an X desktop: assertions are those of the wrapped
// backend (logind inhibitors); a declaration of user activity also resets
// the X screen saver (ScreenSaverReset), so the screen saver and display
// power saving of the streamed display do not start while only the laptop
// is used. A declaration fails when the display cannot be reached.

#include <memory>
#include <string>

#include "Platform/PowerAssertions.h"

namespace tolvane::platform {

class X11UserActivity final : public PowerAssertions {
public:
    X11UserActivity(std::shared_ptr<PowerAssertions> inner, std::string display)
        : inner_(std::move(inner)), display_(std::move(display)) {}

    std::optional<std::uint32_t> create(Type type, const std::string& name) override {
        return inner_ ? inner_->create(type, name) : std::nullopt;
    }
    void release(std::uint32_t id) override {
        if (inner_) inner_->release(id);
    }
    common::Status declareUserActivity(const std::string& name, std::uint32_t& id) override;

private:
    std::shared_ptr<PowerAssertions> inner_;
    std::string display_;
};

}  // namespace tolvane::platform
