#pragma once
// Fixed labels mixed into the hashes and MACs of the remote-access
// protocol. They are part of the wire format: every agent, the rendezvous
// and relay server and the host app must use exactly these bytes, and
// changing one breaks interoperability with every deployed peer.
//
// Header-only and free of other project headers, so that the host app can
// include it for the device identifier.

#include <string_view>

namespace roamwise::wire::labels {

// Noise handshake prologue, followed by the 16 raw bytes of the session id.
inline constexpr std::string_view NoisePrologue = "roamwise-noise-kk1";
// Tag of signed control datagrams: HMAC-SHA256(UDP key, label || datagram).
inline constexpr std::string_view DatagramTag = "roamwise-datagram-tag1";
// Device identifier: SHA-256(label || X25519 public key), first 16 bytes.
inline constexpr std::string_view DeviceID = "roamwise-device-ident-1";
// Pairing tag: HMAC-SHA256(secret, label || role || 0x00 || public key).
inline constexpr std::string_view PairingTag = "roamwise-pairing-tag-v1";
// Key of the path probes between two agents.
inline constexpr std::string_view ProbeKey = "roamwise-probe-auth-key1";
// Pairing lookup: SHA-256(label || pairing secret), first 16 bytes.
inline constexpr std::string_view PairingLookup = "roamwise-pairing-lookup-1";
// UDP key of a device token: HMAC-SHA256(token MAC, label).
inline constexpr std::string_view UDPKey = "roamwise-udp-signing-key-1";
// Relay address cookies.
inline constexpr std::string_view RelayCookie = "roamwise-relay-address-cookie-1";

static_assert(NoisePrologue.size() == 18);
static_assert(DatagramTag.size() == 22);
static_assert(DeviceID.size() == 23);
static_assert(PairingTag.size() == 23);
static_assert(ProbeKey.size() == 24);
static_assert(PairingLookup.size() == 25);
static_assert(UDPKey.size() == 26);
static_assert(RelayCookie.size() == 31);

}  // namespace roamwise::wire::labels
