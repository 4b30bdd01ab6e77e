#pragma once
// Building and checking the four handshake messages (Hello, Welcome, Busy,
// Error). Each carries an HMAC-SHA256 keyed by the 32-byte pairing secret
// (the root secret), full length, compared in constant time. Every parse gives
// the message or one RejectReason; nothing is thrown for a received datagram.
//
// Builders take their fixed-size arguments as byte views; a wrong size (and a
// session id of 0 or equal nonce prefixes for the Welcome) is a programming
// error and throws std::invalid_argument.

#include <cstdint>
#include <optional>

#include "VXLProtocol/Messages.h"

namespace vxl {

class Handshake {
public:
    Handshake() = delete;

    // The 100-byte Hello (sent by the laptop).
    static Bytes buildHello(ByteView rootSecret, ByteView clientNonce, ByteView clientID, std::uint32_t sampleRate,
                            std::uint8_t codecID, std::uint8_t channels, std::uint16_t frameCount,
                            std::uint16_t capabilityFlags);
    // The format values, capability flags and reserved field come back as
    // read; judging them is the receiver's business.
    static ParseResult<HelloMessage> parseHello(ByteView rootSecret, ByteView datagram);

    // The 100-byte Welcome; its MAC also covers the Hello's client nonce.
    static Bytes buildWelcome(ByteView rootSecret, ByteView clientNonce, ByteView serverNonce, std::uint64_t sessionID,
                              ByteView c2sNoncePrefix, ByteView s2cNoncePrefix, std::uint32_t sampleRate,
                              std::uint8_t codecID, std::uint8_t channels, std::uint16_t frameCount,
                              std::uint16_t heartbeatIntervalMs, std::uint16_t sessionTimeoutMs);
    static ParseResult<WelcomeMessage> parseWelcome(ByteView rootSecret, ByteView expectedClientNonce,
                                                    ByteView datagram);

    // The 74-byte Busy (type 6) and Error (type 7).
    static Bytes buildBusy(ByteView rootSecret, ByteView clientNonce, std::uint16_t reasonCode);
    static Bytes buildError(ByteView rootSecret, ByteView clientNonce, std::uint16_t reasonCode);
    // Takes both types; the client nonce is returned, not compared.
    static ParseResult<BusyErrorMessage> parseBusyOrError(ByteView rootSecret, ByteView datagram);

private:
    static std::optional<RejectReason> checkEnvelope(ByteView datagram, MessageType expectedType,
                                                     std::size_t fixedSize);
    static Bytes buildBusyOrError(ByteView rootSecret, ByteView clientNonce, MessageType type,
                                  std::uint16_t reasonCode);
};

}  // namespace vxl
