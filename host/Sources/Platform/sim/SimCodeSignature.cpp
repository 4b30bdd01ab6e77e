/*
 * Looks up the verdict by path and logs each check whatever its result. Paths are compared as
 * written, without being resolved, so a verdict set for a/b isn't found when a/./b is checked.
 */
#include "Platform/sim/SimCodeSignature.h"

namespace tolvane::platform {

common::Status SimCodeSignature::checkSignature(const std::filesystem::path& bundle) const {
    std::lock_guard lock(mutex_);
    checks_.push_back(bundle);
    const auto it = verdicts_.find(bundle);
    return it == verdicts_.end() ? common::Status() : it->second;
}

void SimCodeSignature::setProblem(const std::filesystem::path& bundle, common::Status status) {
    std::lock_guard lock(mutex_);
    verdicts_[bundle] = std::move(status);
}

std::vector<std::filesystem::path> SimCodeSignature::checks() const {
    std::lock_guard lock(mutex_);
    return checks_;
}

}  // namespace tolvane::platform
