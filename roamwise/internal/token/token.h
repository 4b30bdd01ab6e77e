#pragma once
// Credentials of the remote-access system: device identifiers, device
// tokens and session tickets (issued and checked by the server with an
// HMAC under its own secret), and the UDP key both the agent and the
// server derive from a device token.
//
// Token text: base64url (no padding) of the claims' JSON, a dot, base64url
// (no padding) of HMAC-SHA256(server secret, the same JSON bytes). The part
// before the dot is the token body.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/Bytes.h"
#include "roamwise/internal/gocompat/errors.h"
#include "roamwise/internal/gocompat/json.h"
#include "roamwise/internal/gocompat/time.h"

namespace roamwise::token {

using Key32 = std::array<std::uint8_t, 32>;

// "token: malformed or bad signature"
extern const gocompat::Error ErrMalformed;
// "token: expired"
extern const gocompat::Error ErrExpired;
// "token: not an Roamwise ticket"
extern const gocompat::Error ErrNotRoamwiseTicket;

// The claims of a device token; no member is omitted.
struct Device {
    static constexpr std::string_view goType = "token.Device";
    std::string A;        // "a": account id
    std::string D;        // "d": device id
    std::string R;        // "r": role, "host" or "client"
    std::int64_t E = 0;   // "e": expiry, Unix seconds
};

// The claims of a session ticket presented to the relay.
struct Ticket {
    static constexpr std::string_view goType = "token.Ticket";
    std::string S;        // "s": session id
    std::string D;        // "d": device id of the holder
    std::string A;        // "a": account id
    std::int64_t E = 0;   // "e": expiry, Unix seconds
    std::string P;        // "p": device id of the other side, omitted when empty
    std::int64_t I = 0;   // "i": issue time, Unix ms, omitted when empty
};

gocompat::json::Value ToJSON(const Device& d);
gocompat::json::Value ToJSON(const Ticket& t);
void ReadJSON(gocompat::json::Fields& f, Device& d);
void ReadJSON(gocompat::json::Fields& f, Ticket& t);

// 32 lower-case hex digits: the first 16 bytes of
// SHA-256(labels::DeviceID || public key). The host app computes the same.
std::string DeviceID(common::ByteView publicKey);

// Issues a token for the claims under the server secret.
gocompat::Result<std::string> sign(common::ByteView secret, const Device& claims);
gocompat::Result<std::string> sign(common::ByteView secret, const Ticket& claims);

// Checks the MAC (in constant time) and reads the claims; every failure is
// ErrMalformed.
gocompat::Error verify(common::ByteView secret, std::string_view token, Device& claims);
gocompat::Error verify(common::ByteView secret, std::string_view token, Ticket& claims);

// verify, then ErrExpired when "e" is before `now` in Unix seconds (a
// token still passes during its expiry second). The claims come back with
// the error when they could be read.
gocompat::Result<Device> VerifyDevice(common::ByteView secret, std::string_view token, gocompat::WallTime now);
gocompat::Result<Ticket> VerifyTicket(common::ByteView secret, std::string_view ticket, gocompat::WallTime now);

// HMAC-SHA256(token MAC, labels::UDPKey).
Key32 udpKey(const Key32& tokenMac);

// The agent's side: the token body and the UDP key of a device token,
// without verifying it (the agent does not know the server secret).
struct BodyAndKey {
    std::string Body;
    Key32 Key{};
};
gocompat::Result<BodyAndKey> UDPKeyFromToken(std::string_view token);

// The server's side: the claims of a token body and its UDP key, computed
// from the secret. The expiry is not tested here.
struct DeviceAndKey {
    Device Claims;
    Key32 Key{};
};
gocompat::Result<DeviceAndKey> DeviceFromBody(common::ByteView secret, std::string_view body);

// Unix seconds of a wall-clock time (rounded down).
inline std::int64_t unixSeconds(gocompat::WallTime t) { return gocompat::UnixTime::from(t).seconds; }

}  // namespace roamwise::token
