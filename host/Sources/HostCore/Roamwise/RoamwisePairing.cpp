/*
 * Answers a laptop's pairing query with the host's device identifier and public key, pinning the
 * laptop's own key on the way if the query has one. The host identity is fetched first, then the
 * existing pin, then a new pin is saved, and only after that is the success answer built. Each
 * failure returns early with its own status_code.
 */
#include "HostCore/Roamwise/RoamwisePairing.h"

#include "HostCore/GameStream/XMLEscape.h"
#include "HostCore/Roamwise/RoamwiseError.h"
#include "HostCore/Roamwise/RoamwiseKeys.h"
#include "HostCore/Roamwise/RoamwisePins.h"
#include "common/Crypto.h"
#include "common/Log.h"

namespace tolvane {

HTTPResponse RoamwisePairing::handle(const std::map<std::string, std::string>& query, const std::string& fingerprint,
                                     const std::optional<std::string>& name) const {
    // Comes before any pinning, so a host without a usable key answers 503 and leaves the pins
    // alone.
    const auto identity = keys->identity();
    if (!identity.ok()) {
        const std::string description = identity.status().message();
        Log::warn("roamwise", "no Roamwise key for a pairing: " + description);
        return HTTPResponse::xml("<root status_code=\"503\" status_message=\"" + xmlEscape(description) + "\"/>");
    }
    const std::array<std::uint8_t, 32> publicKey = identity->publicKey;

    // Read up front so that a query without a key still reports the pin made earlier.
    std::optional<RoamwisePeer> pinned = pins->peer(fingerprint);
    const auto key = query.find("key");
    if (key != query.end() && !key->second.empty()) {
        auto made = pins->pin(fingerprint, key->second, name, std::chrono::system_clock::now());
        // The status code tells a key that didn't parse (400, the laptop's mistake) from a pin
        // that couldn't be saved (500, the host's).
        if (made.status().code() == common::StatusCode::invalidArgument)
            return HTTPResponse::xml("<root status_code=\"400\" status_message=\"that isn't an Roamwise key\"/>");
        if (!made.ok()) return saveFailed(made.status().text());
        pinned = std::move(made).value();
        Log::info("roamwise", "pinned " + name.value_or("a laptop") + "'s Roamwise key (" + pinned->deviceID + ")");
    }

    // The identifier and key are hex text; the server name is free text and has to be escaped to
    // stay inside its attribute.
    std::string xml = "<root status_code=\"200\"><roamwise version=\"1\" device_id=\"" +
                      RoamwiseKeys::deviceID(publicKey) + "\" key=\"" + common::hex(publicKey) + "\"" +
                      " server=\"" + xmlEscape(server) + "\"";
    if (pinned) xml += " pinned_device_id=\"" + pinned->deviceID + "\"";
    xml += "/></root>";
    return HTTPResponse::xml(xml);
}

HTTPResponse RoamwisePairing::saveFailed(const std::string& description) {
    Log::error("roamwise", "couldn't save a laptop's Roamwise key: " + description);
    return HTTPResponse::xml("<root status_code=\"500\" status_message=\"" +
                             xmlEscape("the Linux computer couldn't save the key: " + description) + "\"/>");
}

}  // namespace tolvane
