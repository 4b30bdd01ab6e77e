#pragma once
// Whether an application folder's code is intact and may be trusted to run:
// the check the watchdog makes before it opens the app. The answer is a
// status code: nothing when the check passes, otherwise a number that says
// why it does not (the watchdog logs it).

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tolvane::platform {

class CodeSignature {
public:
    virtual ~CodeSignature() = default;
    virtual std::optional<std::int32_t> signatureProblem(const std::filesystem::path& bundle) const = 0;
};

}  // namespace tolvane::platform
