#pragma once
// Pairing codes of paired mode: a host and a laptop share a 10-byte secret,
// which a person types on the laptop as a 16-character code (base32 in four
// groups of four). A pairing tag binds a device key and role to the secret;
// the lookup names the pairing at the server without revealing the secret.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/Bytes.h"
#include "roamwise/internal/gocompat/errors.h"

namespace roamwise::pairing {

inline constexpr std::size_t SecretSize = 10;

// "that pairing code doesn't look right: it is 16 letters and digits, like
// ABCD-EFGH-JKLM-NPQR"
extern const gocompat::Error ErrBadCode;

// A fresh secret from the system's secure random source.
common::Bytes NewSecret();

// Base32 (A-Z, 2-7) without padding, in groups of four joined by "-" (the
// last group may be shorter). A 10-byte secret gives 19 characters.
std::string Code(common::ByteView secret);

// Reads a typed code back: upper case; blanks and hyphens dropped; the
// look-alikes 0, 1 and 8 read as O, I and B; line breaks ignored. Anything
// that does not decode to exactly 10 bytes is ErrBadCode.
gocompat::Result<common::Bytes> Parse(std::string_view text);

// HMAC-SHA256(secret, labels::PairingTag || role || 0x00 || public key);
// sent as 64 lower-case hex digits.
std::array<std::uint8_t, 32> Tag(common::ByteView secret, std::string_view role, common::ByteView publicKey);

// Whether `tag` is the pairing tag of that key and role (same length and
// bytes, compared in constant time).
bool Check(common::ByteView secret, std::string_view role, common::ByteView publicKey, common::ByteView tag);

// 32 lower-case hex digits: the first 16 bytes of
// SHA-256(labels::PairingLookup || secret).
std::string Lookup(common::ByteView secret);

}  // namespace roamwise::pairing
