#pragma once
// Account tickets: the account service signs, with Ed25519, a statement
// that a device key belongs to an account; the server trades a good one
// for a device token. Text: base64url (no padding) of the payload's JSON,
// a dot, base64url (no padding) of the 64-byte signature made over the
// ASCII text of the part before the dot.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/Bytes.h"
#include "roamwise/internal/gocompat/errors.h"
#include "roamwise/internal/gocompat/json.h"
#include "roamwise/internal/gocompat/time.h"

namespace roamwise::token {

inline constexpr std::string_view RoamwiseTicketType = "kv-roamwise-ticket";

// The payload of an account ticket.
struct RoamwiseTicket {
    static constexpr std::string_view goType = "token.RoamwiseTicket";
    std::string Typ;                  // "typ": must be "kv-roamwise-ticket"
    std::int64_t V = 0;               // "v": must be 1
    std::string DeviceID;             // "device_id"
    std::string AccountID;            // "account_id": 4-64 of [A-Za-z0-9_-]
    std::string Role;                 // "role": "host" or "client"
    std::string PublicKey;            // "public_key": 64 lower-case hex digits
    std::optional<std::string> Name;  // "name": text or null
    std::int64_t IAT = 0;             // "iat": issue time, Unix seconds (carried, not tested)
    std::int64_t EXP = 0;             // "exp": expiry, Unix seconds
};

gocompat::json::Value ToJSON(const RoamwiseTicket& t);
void ReadJSON(gocompat::json::Fields& f, RoamwiseTicket& t);

// Checks an account ticket against the account service's 32-byte Ed25519
// key: ErrMalformed for anything that does not decode, verify or hold
// well-formed content (public key, role, account id, device id of the
// key); ErrNotRoamwiseTicket for a good signature over another kind of
// payload; ErrExpired from the second "exp" on. White space around the
// ticket is ignored.
gocompat::Result<RoamwiseTicket> VerifyRoamwiseTicket(common::ByteView ticketKey, std::string_view ticket,
                                                      gocompat::WallTime now);

// The two fixed text patterns, checked without a regular-expression engine.
bool isLowerHex64(std::string_view s);      // ^[0-9a-f]{64}$
bool isAccountID(std::string_view s);       // ^[A-Za-z0-9_-]{4,64}$

}  // namespace roamwise::token
