/*
 * Turns messages into sealed datagrams. The public seal calls all end in seal(), which takes a
 * sequence number, writes the header, builds the nonce from the same number and has AES-GCM put
 * ciphertext and tag behind the header in one buffer. They therefore share one counter, and that
 * counter is what keeps a nonce from repeating under the key.
 */
#include "VXLProtocol/Sealer.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "VXLProtocol/Envelope.h"
#include "VXLProtocol/VXL.h"

namespace vxl {

std::string Sealer::SealError::description() const {
    switch (kind_) {
        case Kind::sequenceExhausted: return "the sequence numbers of this session are used up";
        case Kind::cipherFailed: return "AES-GCM sealing failed";
    }
    return "sealing failed";
}

const char* Sealer::SealError::what() const noexcept {
    return kind_ == Kind::sequenceExhausted ? "the sequence numbers of this session are used up"
                                            : "AES-GCM sealing failed";
}

namespace {

// Called from the initialiser list, so a key of the wrong size throws before the cipher is
// constructed from it.
ByteView checkedSealerKey(ByteView key) {
    if (key.size() != VXL::keySize) throw std::invalid_argument("sealer: key must be 32 bytes");
    return key;
}

}  // namespace

Sealer::Sealer(ByteView key, ByteView noncePrefix, std::uint64_t sessionID, std::uint64_t firstSequence)
    : cipher_(checkedSealerKey(key)), sessionID_(sessionID), nextSequence_(firstSequence) {
    if (noncePrefix.size() != VXL::noncePrefixSize) throw std::invalid_argument("sealer: nonce prefix must be 4 bytes");
    if (firstSequence == 0) throw std::invalid_argument("sealer: first sequence 0");
    std::copy(noncePrefix.begin(), noncePrefix.end(), noncePrefix_.begin());
}

std::array<std::uint8_t, 12> Sealer::nonce(std::uint64_t sequence) const {
    std::array<std::uint8_t, 12> n{};
    std::copy(noncePrefix_.begin(), noncePrefix_.end(), n.begin());
    common::storeBE64(n.data() + 4, sequence);
    return n;
}

// Hands out the largest 64-bit value once, then sets isExhausted_ and leaves the counter where it
// is. Adding 1 there would wrap to 0 and lead back to nonces already used.
std::uint64_t Sealer::takeSequence() {
    if (isExhausted_) throw SealError(SealError::Kind::sequenceExhausted);
    const std::uint64_t s = nextSequence_;
    if (s == std::numeric_limits<std::uint64_t>::max()) {
        isExhausted_ = true;
    } else {
        nextSequence_ = s + 1;
    }
    return s;
}

void Sealer::sealedHeader(std::uint8_t* out, MessageType type, std::uint16_t flags, std::uint64_t sequence) const {
    std::fill(out, out + VXL::sealedHeaderSize, 0);
    detail::writeCommonHeader(out, rawValue(type));
    common::storeBE16(out + 6, flags);
    common::storeBE64(out + 8, sessionID_);
    common::storeBE64(out + 16, sequence);
}

Bytes Sealer::seal(MessageType type, std::uint16_t flags, std::uint64_t captureTimestamp, ByteView payload) {
    // The number is spent before encryption, so a failure below leaves a gap in the sequence
    // instead of a reused nonce.
    const std::uint64_t s = takeSequence();
    Bytes out(VXL::sealedHeaderSize + payload.size() + VXL::tagSize);
    std::uint8_t* h = out.data();
    sealedHeader(h, type, flags, s);
    // For the other types bytes 24 to 43 stay zero from sealedHeader(), and captureTimestamp is
    // ignored.
    if (type == MessageType::audio) {
        common::storeBE64(h + 24, captureTimestamp);
        common::storeBE32(h + 32, VXL::sampleRate);
        h[36] = VXL::codecPcmS16le;
        h[37] = VXL::channels;
        common::storeBE16(h + 38, VXL::frameCount);
        common::storeBE16(h + 40, static_cast<std::uint16_t>(VXL::audioPayloadSize));
    }
    const auto n = nonce(s);
    std::uint8_t* body = h + VXL::sealedHeaderSize;
    // The header is authenticated as a whole, so every field must be written by now. With 960
    // bytes of payload the body starts at 44 and the tag at 1004.
    if (!cipher_.seal(n, ByteView(h, VXL::sealedHeaderSize), payload, body, body + payload.size())) {
        throw SealError(SealError::Kind::cipherFailed);
    }
    return out;
}

Bytes Sealer::sealAudio(std::uint64_t captureTimestampMicroseconds, ByteView pcm, bool muted) {
    // Checked before seal(), so a refused call uses up no sequence number.
    if (pcm.size() != VXL::audioPayloadSize) throw std::invalid_argument("sealer: audio needs 960 bytes of PCM");
    return seal(MessageType::audio, muted ? VXL::flagMuted : 0, captureTimestampMicroseconds, pcm);
}

Bytes Sealer::sealEmpty(MessageType type) { return seal(type, 0, 0, {}); }

Bytes Sealer::sealHeartbeat() { return sealEmpty(MessageType::heartbeat); }

Bytes Sealer::sealGoodbye() { return sealEmpty(MessageType::goodbye); }

}  // namespace vxl
