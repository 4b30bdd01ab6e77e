/*
 * Rate-limits activity declarations and keeps the one assertion identifier that note() hands to
 * the declaring function and end() releases, all under one mutex.
 */
#include "HostCore/System/UserActivity.h"

#include "Platform/PowerAssertions.h"
#include "common/Log.h"

namespace tolvane {

UserActivity::UserActivity(std::shared_ptr<platform::PowerAssertions> power) : power_(std::move(power)) {
    declare_ = [power = power_](std::uint32_t& assertion) {
        return power ? power->declareUserActivity(assertionName, assertion) : common::Status();
    };
}

UserActivity::UserActivity(Declare declare) : declare_(std::move(declare)) {}

bool UserActivity::note(double now) {
    std::lock_guard guard(lock_);
    if (now - last_ < interval) return false;
    // Set before declaring, so a failed attempt also waits out the interval: after a try at 100.0,
    // 104.9 returns false and 105.0 tries again.
    last_ = now;
    const auto status = declare_ ? declare_(assertion_) : common::Status();
    // failed_ is not cleared again, so a lasting refusal logs one warning per object.
    if (!status.ok() && !failed_) {
        failed_ = true;
        Log::warn("power", "could not declare user activity (" + status.text() +
                               "); the screen saver may start mid-session");
    }
    return true;
}

void UserActivity::end() {
    std::lock_guard guard(lock_);
    if (assertion_ != 0 && power_) power_->release(assertion_);
    assertion_ = 0;
}

std::uint32_t UserActivity::assertion() const {
    std::lock_guard guard(lock_);
    return assertion_;
}

}  // namespace tolvane
