#pragma once
// Whether a program folder's code is intact and may be trusted to run:
// the check the watchdog makes before it opens the app. The answer is ok
// when the check passes, otherwise a status whose message says what is wrong
// and whose systemError() is the backend's number for it (the watchdog logs
// that number).

#include <filesystem>

#include "common/Status.h"

namespace tolvane::platform {

class CodeSignature {
public:
    virtual ~CodeSignature() = default;
    virtual common::Status checkSignature(const std::filesystem::path& folder) const = 0;
};

}  // namespace tolvane::platform
