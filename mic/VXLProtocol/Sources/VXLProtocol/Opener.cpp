/*
 * Takes one received datagram through checks that run from cheap to costly: common header, type,
 * exact size, session, replay window and payload length, then decryption, then the format fields.
 * The first check that fails decides the reason returned. The replay window is asked before
 * decryption but marked only after the tag verifies, so the order of these two steps matters.
 * Constructor arguments of a wrong size throw, while a bad datagram gives a rejected result.
 */
#include "VXLProtocol/Opener.h"

#include <algorithm>
#include <stdexcept>

#include "VXLProtocol/Envelope.h"
#include "VXLProtocol/VXL.h"

namespace vxl {

namespace {

using common::loadBE16;
using common::loadBE32;
using common::loadBE64;

// Called from the initialiser list, so a key of the wrong size throws before the cipher is
// constructed.
ByteView checkedOpenerKey(ByteView key) {
    if (key.size() != VXL::keySize) throw std::invalid_argument("opener: key must be 32 bytes");
    return key;
}

bool allZero(const std::uint8_t* from, const std::uint8_t* to) {
    return std::all_of(from, to, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

Opener::Opener(ByteView key, ByteView noncePrefix, std::uint64_t sessionID)
    : cipher_(checkedOpenerKey(key)), sessionID_(sessionID) {
    if (noncePrefix.size() != VXL::noncePrefixSize) throw std::invalid_argument("opener: nonce prefix must be 4 bytes");
    std::copy(noncePrefix.begin(), noncePrefix.end(), noncePrefix_.begin());
}

// Bytes 0–3 hold the prefix and bytes 4–11 the big-endian sequence, so sequence 1 ends in a single
// 1 byte.
std::array<std::uint8_t, 12> Opener::nonce(std::uint64_t sequence) const {
    std::array<std::uint8_t, 12> n{};
    std::copy(noncePrefix_.begin(), noncePrefix_.end(), n.begin());
    common::storeBE64(n.data() + 4, sequence);
    return n;
}

OpenResult Opener::open(ByteView datagram) {
    if (auto r = detail::checkCommonHeader(datagram)) return OpenResult::rejected(*r);
    const auto type = messageTypeFromRaw(datagram[5]);
    if (!type || (*type != MessageType::audio && *type != MessageType::heartbeat && *type != MessageType::goodbye))
        return OpenResult::rejected(RejectReason::badType);
    const bool audio = *type == MessageType::audio;
    const std::size_t fixedSize = audio ? VXL::audioDatagramSize : VXL::emptySealedDatagramSize;
    // Each type has one legal size, and fixing it here keeps all the later reads at fixed offsets
    // in bounds.
    if (datagram.size() < fixedSize) return OpenResult::rejected(RejectReason::tooShort);
    if (datagram.size() > fixedSize) return OpenResult::rejected(RejectReason::badLength);

    const std::uint8_t* d = datagram.data();
    if (loadBE64(d + 8) != sessionID_) return OpenResult::rejected(RejectReason::badSession);
    const std::uint64_t sequence = loadBE64(d + 16);
    if (auto r = window_.check(sequence)) return OpenResult::rejected(*r);
    const std::size_t payloadLength = loadBE16(d + 40);
    // The length field must agree with the size already checked; the ciphertext and tag positions
    // are computed from it.
    if (payloadLength != (audio ? VXL::audioPayloadSize : 0)) return OpenResult::rejected(RejectReason::badLength);

    const ByteView header = datagram.first(VXL::sealedHeaderSize);
    const ByteView ciphertext = datagram.subspan(VXL::sealedHeaderSize, payloadLength);
    const std::uint8_t* tag = d + VXL::sealedHeaderSize + payloadLength;
    Bytes payload(payloadLength);
    std::uint8_t scratch = 0;  // a place to point at when there is no payload
    if (!cipher_.open(nonce(sequence), header, ciphertext, tag, payload.empty() ? &scratch : payload.data()))
        return OpenResult::rejected(RejectReason::badTag);

    // Comes before the format checks, so an authenticated datagram with bad fields still uses up
    // its sequence.
    window_.accept(sequence);

    const std::uint16_t flags = loadBE16(d + 6);
    if (audio) {
        if (flags > VXL::flagMuted || loadBE32(d + 32) != VXL::sampleRate || d[36] != VXL::codecPcmS16le ||
            d[37] != VXL::channels || loadBE16(d + 38) != VXL::frameCount || loadBE16(d + 42) != 0)
            return OpenResult::rejected(RejectReason::badFormat);
    } else if (flags != 0 || !allZero(d + 24, d + VXL::sealedHeaderSize)) {
        // Without audio, everything from the capture time at byte 24 to the end of the header must
        // be zero.
        return OpenResult::rejected(RejectReason::badFormat);
    }

    OpenedMessage m;
    m.type = *type;
    m.sequence = sequence;
    m.captureTimestampMicroseconds = audio ? loadBE64(d + 24) : 0;
    m.muted = audio && flags == VXL::flagMuted;
    m.payload = std::move(payload);
    return OpenResult::accepted(std::move(m));
}

}  // namespace vxl
