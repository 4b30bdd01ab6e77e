#pragma once
// Checks, replay-checks and opens the sealed datagrams of one direction of a
// microphone session. Every refusal is a RejectReason; the window moves only
// for datagrams whose tag verified. Not thread-safe: one opener belongs to
// one queue.

#include <cstdint>

#include "VXLProtocol/Messages.h"
#include "VXLProtocol/ReplayWindow.h"
#include "common/Crypto.h"

namespace vxl {

class Opener {
public:
    // key: 32 bytes; noncePrefix: 4 bytes (std::invalid_argument otherwise).
    Opener(ByteView key, ByteView noncePrefix, std::uint64_t sessionID);

    OpenResult open(ByteView datagram);

    std::array<std::uint8_t, 12> nonce(std::uint64_t sequence) const;
    std::uint64_t sessionID() const { return sessionID_; }
    const ReplayWindow& window() const { return window_; }

private:
    common::crypto::AesGcm cipher_;
    NoncePrefix noncePrefix_{};
    std::uint64_t sessionID_;
    ReplayWindow window_;
};

}  // namespace vxl
