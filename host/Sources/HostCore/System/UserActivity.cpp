#include "HostCore/System/UserActivity.h"

namespace tolvane {

void UserActivity::note(double) {}

void UserActivity::end() {
    std::lock_guard guard(lock_);
    assertion_ = 0;
}

std::uint32_t UserActivity::assertion() const {
    std::lock_guard guard(lock_);
    return assertion_;
}

}  // namespace tolvane
