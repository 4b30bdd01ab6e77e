#include "HostCore/System/JSONPostTransport.h"

#include <nlohmann/json.hpp>

namespace tolvane {

JSONPostReply::ErrorFields JSONPostReply::errorFields() const {
    const auto j = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return {};
    ErrorFields f;
    if (const auto it = j.find("error"); it != j.end() && it->is_string()) f.code = it->get<std::string>();
    if (const auto it = j.find("message"); it != j.end() && it->is_string()) f.message = it->get<std::string>();
    return f;
}

}  // namespace tolvane
