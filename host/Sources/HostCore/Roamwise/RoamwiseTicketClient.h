#pragma once
// Asks the account service for an account ticket that binds the host's
// remote-access key to the user's account, and maps every answer to a ticket
// or a RoamwiseError.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "HostCore/Roamwise/RoamwiseError.h"
#include "HostCore/Roamwise/RoamwiseKeys.h"

namespace tolvane {

class JSONPostTransport;

// The account credential the app supplies: one request member carrying it,
// the host's unique identifier sent as "mac_device_id", and the address of
// the account service that issued it (empty: the client's own).
struct RoamwiseCredential {
    std::string member;
    std::string value;
    std::string macDeviceID;
    std::string service;
    bool operator==(const RoamwiseCredential&) const = default;
};

struct RoamwiseTicket {
    struct Server {
        std::string api;
        std::vector<std::string> udp;
        bool operator==(const Server&) const = default;
    };
    std::string ticket;
    std::string device_id;
    std::string account_id;
    std::string expires_at;
    Server server;
    bool operator==(const RoamwiseTicket&) const = default;

    // Nothing when a member is missing or of the wrong type.
    static std::optional<RoamwiseTicket> decode(std::string_view json);
    std::string encoded() const;
};

using RoamwiseTicketResult = std::variant<RoamwiseTicket, RoamwiseError>;

class RoamwiseTicketClient {
public:
    // The account service's address and the short name its messages use.
    static constexpr std::string_view defaultBase = "https://accounts.brisalt.com";
    static constexpr std::string_view serviceLabel = "Korvel Account";
    static constexpr std::string_view path = "v1/roamwise/ticket";
    // A longer answer is no ticket: it is read as a malformed answer.
    static constexpr std::size_t longestAnswer = 65536;

    RoamwiseTicketClient(std::string base, std::shared_ptr<JSONPostTransport> transport);

    // Returns at once; the completion runs exactly once, on the transport's
    // thread (or inside this call for an answer held by the transport).
    void fetch(const RoamwiseCredential& credential, const RoamwiseIdentity& identity, const std::string& name,
               std::function<void(RoamwiseTicketResult)> completion);

    // The request's address for the client's own base, or for `base`.
    std::string url() const;
    static std::string url(std::string base);
    // The request body (also used by tests).
    static std::string body(const RoamwiseCredential& credential, const RoamwiseIdentity& identity,
                            const std::string& name);
    // The first `count` characters as a reader sees them (a character with its
    // combining marks, an emoji sequence, a flag).
    static std::string firstCharacters(std::string_view text, std::size_t count);

private:
    std::string base_;
    std::shared_ptr<JSONPostTransport> transport_;
};

}  // namespace tolvane
