/*
 * Lets a test announce a power-off to the one registered handler and counts the announcements it
 * has not yet let go on. The handler runs outside the mutex and gets a done function that lowers
 * the count.
 */
#include "Platform/sim/SimPowerEvents.h"

#include <memory>

namespace tolvane::platform {

common::Status SimPowerEvents::start(Handler willPowerOff) {
    std::lock_guard lock(mutex_);
    // A refused start leaves a handler from an earlier start in place.
    if (!available_) return common::Status::unsupported("no power-off announcements here");
    handler_ = std::move(willPowerOff);
    return {};
}

void SimPowerEvents::stop() {
    std::lock_guard lock(mutex_);
    handler_ = nullptr;
}

void SimPowerEvents::setAvailable(bool available) {
    std::lock_guard lock(mutex_);
    available_ = available;
}

bool SimPowerEvents::announcePowerOff() {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        if (!handler_) return false;
        handler = handler_;
        // Raised before the handler runs, since it may call done right away.
        ++delaying_;
    }
    // Shared by all copies of done, so calling it twice lowers the count once. The sim must
    // outlive those copies, as they point back to it.
    auto once = std::make_shared<std::once_flag>();
    handler([this, once] {
        std::call_once(*once, [this] {
            std::lock_guard lock(mutex_);
            --delaying_;
        });
    });
    return true;
}

bool SimPowerEvents::watching() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(handler_);
}

int SimPowerEvents::delaying() const {
    std::lock_guard lock(mutex_);
    return delaying_;
}

}  // namespace tolvane::platform
