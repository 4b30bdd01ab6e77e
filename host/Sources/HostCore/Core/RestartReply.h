#pragma once
// The host's answer to a laptop's restart request, in words the laptop can
// show: the extension message 0x5232 (host to client), sent only to the
// companion client that asked. Its payload is one JSON object, keys sorted,
// no whitespace: {"message": text, "state": word}, where the word is
// "asking" (the person at the computer is being asked), "declined",
// "unanswered" (nobody answered within a minute), "restarting" or "failed".
// Clients that do not know the type ignore it.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "HostCore/Core/ControlType.h"
#include "common/Bytes.h"

namespace tolvane {

struct RestartReply {
    enum class State { asking, declined, unanswered, restarting, failed };
    static constexpr std::uint16_t type = ControlType::restartReply;

    State state = State::asking;
    std::string message;

    bool operator==(const RestartReply&) const = default;

    static std::string_view rawValue(State state);
    common::Bytes encode() const;
};

// Sends a reply to the laptop that asked; does nothing once its session is
// gone. Any thread.
using RestartReplier = std::function<void(const RestartReply&)>;

}  // namespace tolvane
