#pragma once
// A laptop-side microphone sender for tests, written straight from the wire
// layout with the crypto primitives alone. It shares only the constants
// (magic, sizes, key-derivation labels) with the library, so a layout or key
// mistake in the library shows up as a disagreement with it.

#include <cstdint>
#include <optional>

#include "common/Bytes.h"

namespace vxl::testing {

using common::Bytes;
using common::ByteView;

// Every header field of a sealed datagram, for crafting datagrams the real
// sealer would never produce.
struct SealedFields {
    std::uint8_t type = 3;
    std::uint16_t flags = 0;
    std::uint64_t sessionID = 0;
    std::uint64_t sequence = 0;
    std::uint64_t captureTimestamp = 0;
    std::uint32_t sampleRate = 0;
    std::uint8_t codecID = 0;
    std::uint8_t channels = 0;
    std::uint16_t frameCount = 0;
    std::uint16_t payloadLength = 0;
    std::uint16_t reserved = 0;
};

class ReferenceSender {
public:
    explicit ReferenceSender(Bytes rootSecret);
    ReferenceSender(Bytes rootSecret, Bytes clientID);

    // A Hello with a fresh client nonce; the offered format defaults to the
    // only one the receiver takes.
    Bytes hello(std::uint32_t sampleRate = 48000, std::uint8_t codecID = 1, std::uint8_t channels = 1,
                std::uint16_t frameCount = 480, std::uint16_t capabilityFlags = 0);
    const Bytes& clientNonce() const { return clientNonce_; }
    const Bytes& clientID() const { return clientID_; }

    // Verifies a Welcome against the last Hello and sets up the session keys.
    // False when the MAC or the format is wrong.
    bool acceptWelcome(ByteView datagram);
    // The type byte and reason of a verified Busy or Error that answers the
    // last Hello; nothing otherwise.
    std::optional<std::pair<std::uint8_t, std::uint16_t>> readBusyOrError(ByteView datagram) const;

    // Sealed datagrams of the sender's direction (after acceptWelcome).
    Bytes audio(ByteView pcm, std::uint64_t captureTimestamp, bool muted = false);
    Bytes heartbeat();
    Bytes goodbye();
    // Seals any header with the session's key and prefix; no checks.
    Bytes sealCustom(const SealedFields& fields, ByteView payload) const;
    // The fields a well-formed audio datagram with this sequence carries.
    SealedFields audioFields(std::uint64_t sequence) const;
    std::uint64_t takeSequence() { return nextSequence_++; }

    // Opens a host heartbeat or goodbye: its type byte, or nothing when it
    // does not verify or was seen before.
    std::optional<std::uint8_t> openFromHost(ByteView datagram);

    std::uint64_t sessionID() const { return sessionID_; }
    const Bytes& clientToServerKey() const { return c2sKey_; }
    const Bytes& serverToClientKey() const { return s2cKey_; }

private:
    Bytes rootSecret_;
    Bytes clientID_;
    Bytes clientNonce_;
    std::uint64_t sessionID_ = 0;
    Bytes c2sPrefix_, s2cPrefix_;
    Bytes c2sKey_, s2cKey_;
    std::uint64_t nextSequence_ = 1;
    std::uint64_t highestFromHost_ = 0;
};

}  // namespace vxl::testing
