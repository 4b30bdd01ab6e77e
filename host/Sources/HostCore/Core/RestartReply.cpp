/*
 * Turns a restart reply into the JSON bytes of its payload. The state words are part of the
 * message format, so changing one changes what clients receive.
 */
#include "HostCore/Core/RestartReply.h"

#include <nlohmann/json.hpp>

namespace tolvane {

std::string_view RestartReply::rawValue(State state) {
    switch (state) {
        case State::asking: return "asking";
        case State::declined: return "declined";
        case State::unanswered: return "unanswered";
        case State::restarting: return "restarting";
        case State::failed: return "failed";
    }
    // Reached only by a value outside the enum; without a default case, compilers can warn when a
    // new state is not handled.
    return "failed";
}

common::Bytes RestartReply::encode() const {
    // This JSON type keeps its keys in a sorted map, so the order of the assignments does not
    // matter.
    nlohmann::json object = nlohmann::json::object();
    object["message"] = message;
    object["state"] = std::string(rawValue(state));
    // Texts that are not UTF-8 come out with the replacement character.
    const std::string text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return common::Bytes(text.begin(), text.end());
}

}  // namespace tolvane
