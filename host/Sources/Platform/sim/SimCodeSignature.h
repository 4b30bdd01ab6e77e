#pragma once
// CodeSignature with verdicts the test sets per folder (valid by default);
// records every folder it was asked about.

#include <map>
#include <mutex>
#include <vector>

#include "Platform/CodeSignature.h"

namespace tolvane::platform {

class SimCodeSignature final : public CodeSignature {
public:
    std::optional<std::int32_t> signatureProblem(const std::filesystem::path& bundle) const override;

    // Sets the verdict for `bundle` (nothing: valid).
    void setProblem(const std::filesystem::path& bundle, std::optional<std::int32_t> status);
    std::vector<std::filesystem::path> checks() const;

private:
    mutable std::mutex mutex_;
    std::map<std::filesystem::path, std::optional<std::int32_t>> verdicts_;
    mutable std::vector<std::filesystem::path> checks_;
};

}  // namespace tolvane::platform
