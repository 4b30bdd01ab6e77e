#include "Platform/sim/SimCodeSignature.h"

namespace tolvane::platform {

std::optional<std::int32_t> SimCodeSignature::signatureProblem(const std::filesystem::path& bundle) const {
    std::lock_guard lock(mutex_);
    checks_.push_back(bundle);
    const auto it = verdicts_.find(bundle);
    return it == verdicts_.end() ? std::nullopt : it->second;
}

void SimCodeSignature::setProblem(const std::filesystem::path& bundle, std::optional<std::int32_t> status) {
    std::lock_guard lock(mutex_);
    verdicts_[bundle] = status;
}

std::vector<std::filesystem::path> SimCodeSignature::checks() const {
    std::lock_guard lock(mutex_);
    return checks_;
}

}  // namespace tolvane::platform
