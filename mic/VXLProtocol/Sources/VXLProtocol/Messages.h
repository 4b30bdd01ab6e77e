#pragma once
// Records that parsed microphone-protocol messages are read into, and the
// results of parsing and opening.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "VXLProtocol/MessageType.h"
#include "VXLProtocol/RejectReason.h"
#include "common/Bytes.h"

namespace vxl {

using common::Bytes;
using common::ByteView;

using Nonce32 = std::array<std::uint8_t, 32>;
using ClientID = std::array<std::uint8_t, 16>;
using NoncePrefix = std::array<std::uint8_t, 4>;
using Key32 = std::array<std::uint8_t, 32>;

struct HelloMessage {
    Nonce32 clientNonce{};
    ClientID clientID{};
    std::uint32_t sampleRate = 0;
    std::uint8_t codecID = 0;
    std::uint8_t channels = 0;
    std::uint16_t frameCount = 0;
    std::uint16_t capabilityFlags = 0;
    std::uint16_t reserved = 0;
    bool operator==(const HelloMessage&) const = default;
};

struct WelcomeMessage {
    Nonce32 serverNonce{};
    std::uint64_t sessionID = 0;
    NoncePrefix c2sNoncePrefix{};
    NoncePrefix s2cNoncePrefix{};
    std::uint32_t sampleRate = 0;
    std::uint8_t codecID = 0;
    std::uint8_t channels = 0;
    std::uint16_t frameCount = 0;
    std::uint16_t heartbeatIntervalMs = 0;
    std::uint16_t sessionTimeoutMs = 0;
    bool operator==(const WelcomeMessage&) const = default;
};

struct BusyErrorMessage {
    MessageType type = MessageType::busy;  // busy or error
    Nonce32 clientNonce{};
    std::uint16_t reasonCode = 0;
    bool operator==(const BusyErrorMessage&) const = default;
};

struct OpenedMessage {
    MessageType type = MessageType::heartbeat;  // audio, heartbeat or goodbye
    std::uint64_t sequence = 0;
    std::uint64_t captureTimestampMicroseconds = 0;  // 0 for heartbeat and goodbye
    bool muted = false;                              // false for heartbeat and goodbye
    Bytes payload;                                   // 960 bytes for audio, empty otherwise
    bool operator==(const OpenedMessage&) const = default;
};

// A parsed message or the reason it was refused.
template <class T>
class ParseResult {
public:
    ParseResult(T value) : v_(std::move(value)) {}
    ParseResult(RejectReason reason) : v_(reason) {}

    bool isAccepted() const { return v_.index() == 0; }
    // The message; only valid when accepted.
    const T& value() const { return std::get<0>(v_); }
    std::optional<T> message() const {
        if (isAccepted()) return value();
        return std::nullopt;
    }
    std::optional<RejectReason> reason() const {
        if (isAccepted()) return std::nullopt;
        return std::get<1>(v_);
    }
    bool operator==(const ParseResult&) const = default;

private:
    std::variant<T, RejectReason> v_;
};

// What opening a sealed datagram gives: the message, or the reason it was
// refused.
class OpenResult {
public:
    static OpenResult accepted(OpenedMessage message) { return OpenResult(std::move(message)); }
    static OpenResult rejected(RejectReason reason) { return OpenResult(reason); }

    bool isAccepted() const { return message_.has_value(); }
    std::optional<RejectReason> reason() const { return reason_; }
    const std::optional<OpenedMessage>& message() const { return message_; }
    bool operator==(const OpenResult&) const = default;

private:
    explicit OpenResult(OpenedMessage m) : message_(std::move(m)) {}
    explicit OpenResult(RejectReason r) : reason_(r) {}
    std::optional<OpenedMessage> message_;
    std::optional<RejectReason> reason_;
};

}  // namespace vxl
