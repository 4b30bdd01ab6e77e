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
    common::Status checkSignature(const std::filesystem::path& bundle) const override;

    // Sets the verdict for `bundle` (ok: valid).
    void setProblem(const std::filesystem::path& bundle, common::Status status);
    std::vector<std::filesystem::path> checks() const;

private:
    mutable std::mutex mutex_;
    std::map<std::filesystem::path, common::Status> verdicts_;
    mutable std::vector<std::filesystem::path> checks_;
};

}  // namespace tolvane::platform
