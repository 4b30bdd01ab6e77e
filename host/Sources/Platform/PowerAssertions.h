#pragma once
// Power assertions: named holds that keep the computer from idling into
// sleep (system or display) while they live, and declarations of user
// activity that keep the screen saver from starting during remote input.

#include <cstdint>
#include <optional>
#include <string>

#include "common/Status.h"

namespace tolvane::platform {

class PowerAssertions {
public:
    enum class Type { preventUserIdleSystemSleep, preventUserIdleDisplaySleep };

    virtual ~PowerAssertions() = default;
    // Holds a new assertion under `name`; its identifier (never 0), or
    // nothing when the system refuses.
    virtual std::optional<std::uint32_t> create(Type type, const std::string& name) = 0;
    // Ends an assertion; unknown identifiers are ignored.
    virtual void release(std::uint32_t id) = 0;
    // Declares user activity under `name`, reusing and updating the
    // assertion identifier in `id`. A failure says what refused it.
    virtual common::Status declareUserActivity(const std::string& name, std::uint32_t& id) = 0;
};

}  // namespace tolvane::platform
