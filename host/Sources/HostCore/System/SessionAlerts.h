#pragma once
// Connect and leave notices for streaming sessions, and the lock-on-leave rule.

#include <cstdint>
#include <optional>
#include <string>

#include "HostCore/Streaming/SessionEnd.h"

namespace tolvane {

class SessionAlerts {
public:
    virtual ~SessionAlerts() = default;
    // `session`: a key unique to the session; `name`: the client's device name.
    virtual void connected(std::uint64_t session, const std::optional<std::string>& name) = 0;
    virtual void left(std::uint64_t session, const std::optional<std::string>& name, SessionEnd why) = 0;
};

}  // namespace tolvane
