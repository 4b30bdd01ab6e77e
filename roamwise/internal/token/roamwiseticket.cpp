/*
 * Verifies account tickets and converts their payload to and from JSON. One member table serves
 * both directions, so the names read and written cannot drift apart. VerifyRoamwiseTicket goes
 * from signature to JSON to kind to content to expiry, and each step relies on those before it. On
 * failure the error comes with whatever had been read so far, so callers must test the error
 * before using the ticket.
 */
#include "roamwise/internal/token/roamwiseticket.h"

#include <algorithm>

#include "common/Crypto.h"
#include "roamwise/internal/gocompat/strings.h"
#include "roamwise/internal/token/token.h"
#include "roamwise/internal/wire/table.h"

namespace roamwise::token {

using common::ByteView;
using gocompat::Error;
using gocompat::Result;
namespace json = gocompat::json;

namespace {

const wire::table::Table<RoamwiseTicket>& ticketMembers() {
    using wire::table::member;
    using T = RoamwiseTicket;
    static const wire::table::Table<T> t{
        member("typ", &T::Typ),
        member("v", &T::V),
        member("device_id", &T::DeviceID),
        member("account_id", &T::AccountID),
        member("role", &T::Role),
        member("public_key", &T::PublicKey),
        member("name", &T::Name),
        member("iat", &T::IAT),
        member("exp", &T::EXP),
    };
    return t;
}

}  // namespace

json::Value ToJSON(const RoamwiseTicket& t) { return wire::table::write(ticketMembers(), t); }

void ReadJSON(json::Fields& f, RoamwiseTicket& t) { wire::table::read(ticketMembers(), f, t); }

bool isLowerHex64(std::string_view s) {
    return s.size() == 64 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isAccountID(std::string_view s) {
    return s.size() >= 4 && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-';
           });
}

Result<RoamwiseTicket> VerifyRoamwiseTicket(ByteView ticketKey, std::string_view ticket, gocompat::WallTime now) {
    RoamwiseTicket t;
    ticket = gocompat::TrimSpace(ticket);
    const auto dot = ticket.find('.');
    // The key length is checked here, so a key that is not 32 bytes makes every ticket malformed.
    if (dot == std::string_view::npos || ticketKey.size() != 32) return {t, ErrMalformed};
    const std::string_view payload = ticket.substr(0, dot);
    const auto signature = gocompat::DecodeRawURLBase64(ticket.substr(dot + 1));
    if (!signature) return {t, ErrMalformed};
    // The signature covers the encoded text, so it is checked before the payload is decoded or
    // parsed.
    if (!common::crypto::ed25519Verify(ticketKey, common::view(payload), *signature)) return {t, ErrMalformed};
    const auto body = gocompat::DecodeRawURLBase64(payload);
    if (!body) return {t, ErrMalformed};
    auto parsed = json::Parse(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
    if (!parsed.ok()) return {t, ErrMalformed};
    json::Fields fields(parsed.value, RoamwiseTicket::goType);
    ReadJSON(fields, t);
    if (fields.err()) return {t, ErrMalformed};
    // Tested before the content, so a well-signed payload of another kind gets its own error and
    // not ErrMalformed.
    if (t.Typ != RoamwiseTicketType || t.V != 1) return {t, ErrNotRoamwiseTicket};
    if (!isLowerHex64(t.PublicKey)) return {t, ErrMalformed};
    const auto key = common::fromHex(t.PublicKey);
    // The device id is recomputed from the public key, so a ticket cannot pair one device's id
    // with another's key.
    if (!key || (t.Role != "host" && t.Role != "client") || !isAccountID(t.AccountID) ||
        DeviceID(*key) != t.DeviceID)
        return {t, ErrMalformed};
    // With exp 1000 the ticket is good at second 999 and expired at 1000; device tokens still hold
    // in their last second.
    if (unixSeconds(now) >= t.EXP) return {t, ErrExpired};
    return t;
}

}  // namespace roamwise::token
