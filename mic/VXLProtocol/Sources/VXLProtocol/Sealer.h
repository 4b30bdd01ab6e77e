#pragma once
// Seals the datagrams of one direction of a microphone session with
// AES-256-GCM: 44-byte header in the clear (the additional authenticated
// data), then the ciphertext, then the 16-byte tag. The nonce is the 4-byte
// prefix followed by the sequence as 8 big-endian bytes. Not thread-safe: one
// sealer belongs to one queue.

#include <cstdint>
#include <exception>
#include <string>

#include "VXLProtocol/Messages.h"
#include "common/Crypto.h"

namespace vxl {

class Sealer {
public:
    class SealError : public std::exception {
    public:
        enum class Kind {
            sequenceExhausted,  // sequence 2^64 − 1 has been used
            cipherFailed,       // the crypto library refused to seal
        };
        explicit SealError(Kind kind) : kind_(kind) {}
        Kind kind() const { return kind_; }
        std::string description() const;
        const char* what() const noexcept override;

    private:
        Kind kind_;
    };

    // key: 32 bytes; noncePrefix: 4 bytes; firstSequence: not 0. A violation
    // throws std::invalid_argument.
    Sealer(ByteView key, ByteView noncePrefix, std::uint64_t sessionID, std::uint64_t firstSequence);

    // The 1020-byte audio datagram for exactly 960 bytes of PCM (16-bit
    // little-endian mono samples). Throws SealError.
    Bytes sealAudio(std::uint64_t captureTimestampMicroseconds, ByteView pcm, bool muted);
    // The 60-byte heartbeat and goodbye. Throw SealError.
    Bytes sealHeartbeat();
    Bytes sealGoodbye();

    std::uint64_t nextSequence() const { return nextSequence_; }
    bool isExhausted() const { return isExhausted_; }
    std::uint64_t sessionID() const { return sessionID_; }

    std::array<std::uint8_t, 12> nonce(std::uint64_t sequence) const;

private:
    Bytes sealEmpty(MessageType type);
    Bytes seal(MessageType type, std::uint16_t flags, std::uint64_t captureTimestamp, ByteView payload);
    std::uint64_t takeSequence();
    void sealedHeader(std::uint8_t* out, MessageType type, std::uint16_t flags, std::uint64_t sequence) const;

    common::crypto::AesGcm cipher_;
    NoncePrefix noncePrefix_{};
    std::uint64_t sessionID_;
    std::uint64_t nextSequence_;
    bool isExhausted_ = false;
};

}  // namespace vxl
