#pragma once
// The remote-access pairing responder behind "/tv/roamwise": tells a paired
// laptop the host's remote-access identity and pins the laptop agent's key
// handed over in the query.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "HostCore/GameStream/HTTPRequest.h"

namespace tolvane {

class RoamwiseKeys;
class RoamwisePins;

struct RoamwisePairing {
    std::shared_ptr<RoamwiseKeys> keys;
    std::shared_ptr<RoamwisePins> pins;
    // The remote-access server name told to laptops.
    std::string server;

    // Always an XML answer with HTTP status 200; its status_code is 200, 400,
    // 500 or 503. Never throws.
    HTTPResponse handle(const std::map<std::string, std::string>& query, const std::string& fingerprint,
                        const std::optional<std::string>& name) const;

private:
    static HTTPResponse saveFailed(const std::string& description);
};

}  // namespace tolvane
