/*
 * Makes and checks the server's own tokens and tickets, and derives each device's UDP key from its
 * token. Both kinds share one text form: base64url of the claims' JSON, a dot, and base64url of an
 * HMAC-SHA256 under the server secret. The UDP key is in turn an HMAC keyed by that token tag. A
 * holder of the full token derives it from the tag, and the server, given only the token body,
 * recomputes the tag from its secret and reaches the same key.
 */
#include "roamwise/internal/token/token.h"

#include <algorithm>

#include "common/Crypto.h"
#include "roamwise/internal/gocompat/strings.h"
#include "roamwise/internal/wire/labels.h"
#include "roamwise/internal/wire/table.h"

namespace roamwise::token {

using common::ByteView;
using common::Bytes;
using gocompat::Error;
using gocompat::Result;
namespace json = gocompat::json;

const Error ErrMalformed = Error::New("token: malformed or bad signature");
const Error ErrExpired = Error::New("token: expired");
const Error ErrNotRoamwiseTicket = Error::New("token: not an Roamwise ticket");

namespace {

using wire::table::member;
using wire::table::omitEmpty;
using wire::table::Table;

// The table is built on first use, so it does not depend on the initialization order of other
// source files.
const Table<Device>& deviceMembers() {
    static const Table<Device> t{
        member("a", &Device::A),
        member("d", &Device::D),
        member("r", &Device::R),
        member("e", &Device::E),
    };
    return t;
}

// p and i are left out of the JSON when empty.
const Table<Ticket>& tokenTicketMembers() {
    static const Table<Ticket> t{
        member("s", &Ticket::S),
        member("d", &Ticket::D),
        member("a", &Ticket::A),
        member("e", &Ticket::E),
        member("p", &Ticket::P, omitEmpty),
        member("i", &Ticket::I, omitEmpty),
    };
    return t;
}

}  // namespace

json::Value ToJSON(const Device& d) { return wire::table::write(deviceMembers(), d); }
json::Value ToJSON(const Ticket& t) { return wire::table::write(tokenTicketMembers(), t); }
void ReadJSON(json::Fields& f, Device& d) { wire::table::read(deviceMembers(), f, d); }
void ReadJSON(json::Fields& f, Ticket& t) { wire::table::read(tokenTicketMembers(), f, t); }

// Hashes a fixed label followed by the key and keeps the first 16 bytes, giving 32 lower-case hex
// digits. Ids are compared as text elsewhere, so any change here breaks the existing ones.
std::string DeviceID(ByteView publicKey) {
    Bytes input = common::toBytes(wire::labels::DeviceID);
    common::append(input, publicKey);
    const auto digest = common::crypto::sha256(input);
    return common::hex(ByteView(digest).first(16));
}

namespace {

template <class Claims>
Result<std::string> signClaims(ByteView secret, const Claims& claims) {
    auto body = json::Marshal(ToJSON(claims));
    if (!body.ok()) return body.err;
    // The tag covers the JSON bytes, not their base64 text as in account tickets.
    const auto mac = common::crypto::hmacSha256(secret, common::view(body.value));
    return common::base64url(common::view(body.value), common::Padding::without) + "." +
           common::base64url(mac, common::Padding::without);
}

std::string_view asText(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Reads claims from decoded JSON; false on any error.
template <class Claims>
bool readClaims(const Bytes& body, Claims& claims) {
    auto parsed = json::Parse(asText(body));
    if (!parsed.ok()) return false;
    json::Fields fields(parsed.value, Claims::goType);
    ReadJSON(fields, claims);
    return !fields.err();
}

// Checks the tag but not the expiry. Claims are filled in only after the tag has matched.
template <class Claims>
Error verifyClaims(ByteView secret, std::string_view token, Claims& claims) {
    const auto dot = token.find('.');
    if (dot == std::string_view::npos) return ErrMalformed;
    const auto body = gocompat::DecodeRawURLBase64(token.substr(0, dot));
    const auto mac = gocompat::DecodeRawURLBase64(token.substr(dot + 1));
    if (!body || !mac) return ErrMalformed;
    // Computed over the bytes as received, so the claims never have to be written again in exactly
    // the same form.
    const auto expected = common::crypto::hmacSha256(secret, *body);
    if (!common::crypto::constantTimeEqual(expected, *mac)) return ErrMalformed;
    if (!readClaims(*body, claims)) return ErrMalformed;
    return {};
}

// E is the last good second: with E 1000 a token passes at 1000 and is expired at 1001. An expired
// result still carries the claims that were read.
template <class Claims>
Result<Claims> verifyWithExpiry(ByteView secret, std::string_view token, gocompat::WallTime now) {
    Claims claims;
    if (Error err = verifyClaims(secret, token, claims)) return {claims, err};
    if (claims.E < unixSeconds(now)) return {claims, ErrExpired};
    return claims;
}

}  // namespace

Result<std::string> sign(ByteView secret, const Device& claims) { return signClaims(secret, claims); }
Result<std::string> sign(ByteView secret, const Ticket& claims) { return signClaims(secret, claims); }

// These overloads accept expired claims; use VerifyDevice or VerifyTicket where time matters.
Error verify(ByteView secret, std::string_view token, Device& claims) { return verifyClaims(secret, token, claims); }
Error verify(ByteView secret, std::string_view token, Ticket& claims) { return verifyClaims(secret, token, claims); }

Result<Device> VerifyDevice(ByteView secret, std::string_view token, gocompat::WallTime now) {
    return verifyWithExpiry<Device>(secret, token, now);
}

Result<Ticket> VerifyTicket(ByteView secret, std::string_view ticket, gocompat::WallTime now) {
    return verifyWithExpiry<Ticket>(secret, ticket, now);
}

// The label keeps this key distinct from other uses of the token's tag.
Key32 udpKey(const Key32& tokenMac) { return common::crypto::hmacSha256(tokenMac, common::view(wire::labels::UDPKey)); }

// The holder's side of the derivation. Without the secret it cannot check the tag, so a wrong
// token still gives a key, just not one the server will agree with.
Result<BodyAndKey> UDPKeyFromToken(std::string_view token) {
    const auto dot = token.find('.');
    if (dot == std::string_view::npos || dot == 0) return ErrMalformed;
    const auto mac = gocompat::DecodeRawURLBase64(token.substr(dot + 1));
    // The copy below fills a fixed 32-byte array, so any other length has to be refused first.
    if (!mac || mac->size() != 32) return ErrMalformed;
    Key32 m;
    std::copy(mac->begin(), mac->end(), m.begin());
    return BodyAndKey{std::string(token.substr(0, dot)), udpKey(m)};
}

// The server's side of the derivation. Success does not mean the body is genuine, since any
// well-formed one gets a key. The caller must check a datagram's tag under that key before
// believing the claims, and must test the expiry itself.
Result<DeviceAndKey> DeviceFromBody(ByteView secret, std::string_view body) {
    const auto decoded = gocompat::DecodeRawURLBase64(body);
    if (!decoded) return ErrMalformed;
    DeviceAndKey out;
    if (!readClaims(*decoded, out.Claims) || out.Claims.D.empty() || out.Claims.A.empty()) return ErrMalformed;
    // This is the tag signClaims would have put on the same JSON bytes, so the result equals the
    // key from UDPKeyFromToken.
    out.Key = udpKey(common::crypto::hmacSha256(secret, *decoded));
    return out;
}

}  // namespace roamwise::token
