#pragma once
// Control datagrams: a 4-byte magic, a type byte and one JSON object. The
// signed form sets bit 0x40 of the type byte and appends a 16-byte tag,
// the first 16 bytes of HMAC-SHA256 under the sending device's UDP key
// over labels::DatagramTag followed by everything before the tag. Relay
// data (type 18) carries a peer packet after the 16-byte session id and is
// never JSON and never signed.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "common/Bytes.h"
#include "roamwise/internal/gocompat/errors.h"
#include "roamwise/internal/wire/records.h"

namespace roamwise::wire {

inline constexpr std::string_view MagicRendezvous = "KVA1";
inline constexpr std::string_view MagicRelay = "KVR1";

inline constexpr std::uint8_t TypeRegister = 1;
inline constexpr std::uint8_t TypeRegistered = 2;
inline constexpr std::uint8_t TypeConnect = 3;
inline constexpr std::uint8_t TypePeer = 4;
inline constexpr std::uint8_t TypeEnrollHost = 5;
inline constexpr std::uint8_t TypeEnrollClient = 6;
inline constexpr std::uint8_t TypeEnrolled = 7;
inline constexpr std::uint8_t TypeError = 15;
inline constexpr std::uint8_t TypeAllocate = 16;
inline constexpr std::uint8_t TypeAllocated = 17;
inline constexpr std::uint8_t TypeRelayData = 18;
// Set in the type byte of a signed datagram.
inline constexpr std::uint8_t SignedBit = 0x40;

inline constexpr std::size_t HeaderSize = 5;   // magic and type byte
inline constexpr std::size_t TagSize = 16;
inline constexpr std::size_t SessionIDSize = 16;
inline constexpr std::size_t RelayHeaderSize = HeaderSize + SessionIDSize;  // 21
// Receivers read into a buffer of this size; a longer datagram is cut.
inline constexpr std::size_t MaxDatagram = 2048;

// "wire: packet too short": relay data or a data packet shorter than its
// fixed header. Receivers drop such datagrams silently.
extern const gocompat::Error ErrShort;

// The magic and type byte of a datagram of at least 5 bytes.
struct Header {
    std::string_view magic;
    std::uint8_t type = 0;     // with bit 0x40 cleared
    bool isSigned = false;     // bit 0x40 was set
};
std::optional<Header> ReadHeader(common::ByteView datagram);

// Magic, type byte, then the record's JSON (as json::Marshal writes it).
gocompat::Result<common::Bytes> encodeJSON(std::uint8_t type, const json::Value& record, std::string_view magic);
template <class Record>
gocompat::Result<common::Bytes> encodeJSON(std::uint8_t type, const Record& record, std::string_view magic) {
    return encodeJSON(type, ToJSON(record), magic);
}

// The first 16 bytes of HMAC-SHA256(key, labels::DatagramTag || datagram).
std::array<std::uint8_t, TagSize> signedTag(common::ByteView key, common::ByteView datagram);

// encodeJSON with bit 0x40 set in the type, then the tag under `key`.
gocompat::Result<common::Bytes> EncodeSigned(std::uint8_t type, const json::Value& record, common::ByteView key,
                                             std::string_view magic);
template <class Record>
gocompat::Result<common::Bytes> EncodeSigned(std::uint8_t type, const Record& record, common::ByteView key,
                                             std::string_view magic) {
    return EncodeSigned(type, ToJSON(record), key, magic);
}

// Checks a signed datagram against each non-empty candidate key in order
// (tags compared in constant time) and gives its JSON body (a view into
// `datagram`) when one matches. Nothing for datagrams of 20 bytes or less,
// without bit 0x40, or whose tag matches no key. The magic is left to the
// caller.
std::optional<common::ByteView> OpenSigned(common::ByteView datagram, std::span<const common::ByteView> keys);
std::optional<common::ByteView> OpenSigned(common::ByteView datagram, std::initializer_list<common::ByteView> keys);

// Relay data: "KVR1", 18, the 16 raw session id bytes, the peer packet.
// The session id must be 16 bytes.
gocompat::Result<common::Bytes> EncodeRelayData(common::ByteView sessionID, common::ByteView packet);
struct RelayData {
    common::ByteView session;  // 16 bytes
    common::ByteView packet;
};
// Splits relay data (magic and type are the caller's to check); ErrShort
// below 21 bytes.
gocompat::Result<RelayData> ParseRelayData(common::ByteView datagram);

// Error codes the rendezvous service sends, with their messages.
struct ErrorCode {
    std::string_view code;
    std::string_view message;
};
namespace codes {
// "bad_token" also goes out with the token's own verification error text.
inline constexpr ErrorCode BadTokenRemoved{"bad_token", "this device was removed from the account"};
inline constexpr ErrorCode Clock{"clock", "the request's time is off; carry on from this one"};
inline constexpr ErrorCode MacOffline{"mac_offline", "the host isn't online"};
inline constexpr ErrorCode NoSuchMac{"no_such_mac", "that host isn't on this account"};
inline constexpr ErrorCode ServerFull{"server_full", "this test server has no room for another pairing code"};
inline constexpr ErrorCode CodeTaken{"code_taken", "another host already uses this pairing code; make a new one"};
inline constexpr ErrorCode NoSuchCode{"no_such_code",
                                      "no host has signed up with this pairing code yet (is the host online?)"};
inline constexpr ErrorCode TooManyLaptops{"too_many_laptops",
                                          "this pairing code already has the most laptops it can take"};
inline constexpr ErrorCode Internal{"internal", "couldn't sign a token"};
inline constexpr ErrorCode BadRequest{"bad_request", "malformed pairing request"};
}  // namespace codes

// An Error record for one of the codes.
inline Error MakeError(const ErrorCode& c) { return Error{std::string(c.code), std::string(c.message), {}}; }

}  // namespace roamwise::wire
