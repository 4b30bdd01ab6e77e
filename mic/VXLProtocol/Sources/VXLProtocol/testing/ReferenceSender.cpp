/*
 * Plays the sending side of the protocol with its own header writing and its own checks, using
 * literal sizes and offsets, so that the library can be compared with it. The order is hello(),
 * acceptWelcome(), then the sealed messages: the first draws the client nonce, the second checks
 * the reply and sets session id, prefixes, keys and counters. It still shares the crypto wrapper
 * and the two HKDF labels with the library, so an error there would not show up as a difference.
 */
#include "VXLProtocol/testing/ReferenceSender.h"

#include <algorithm>
#include <stdexcept>

#include "VXLProtocol/VXL.h"
#include "common/Crypto.h"

namespace vxl::testing {

namespace crypto = common::crypto;

namespace {

Bytes slice(ByteView b, std::size_t from, std::size_t count) {
    return Bytes(b.begin() + from, b.begin() + from + count);
}

void putHeader(common::ByteWriter& w, std::uint8_t type, std::uint16_t flags) {
    w.text("VXL1").u8(1).u8(type).be16(flags);
}

// 4 prefix bytes and 8 sequence bytes make the 12-byte GCM nonce.
Bytes nonceFor(const Bytes& prefix, std::uint64_t sequence) {
    common::ByteWriter w;
    w.bytes(prefix).be64(sequence);
    return w.take();
}

}  // namespace

ReferenceSender::ReferenceSender(Bytes rootSecret) : ReferenceSender(std::move(rootSecret), crypto::randomBytes(16)) {}

ReferenceSender::ReferenceSender(Bytes rootSecret, Bytes clientID)
    : rootSecret_(std::move(rootSecret)), clientID_(std::move(clientID)) {}

Bytes ReferenceSender::hello(std::uint32_t sampleRate, std::uint8_t codecID, std::uint8_t channels,
                             std::uint16_t frameCount, std::uint16_t capabilityFlags) {
    // Each call replaces the nonce, so a welcome that answers an earlier hello no longer passes
    // the MAC check.
    clientNonce_ = crypto::randomBytes(32);
    common::ByteWriter w;
    putHeader(w, 1, 0);
    w.bytes(clientNonce_).bytes(clientID_).be32(sampleRate).u8(codecID).u8(channels).be16(frameCount);
    w.be16(capabilityFlags).be16(0);
    // Covers everything written so far: 8 + 32 + 16 + 4 + 1 + 1 + 2 + 2 + 2 = 68 bytes with a
    // 16-byte client id. The 32-byte MAC brings the datagram to 100.
    const auto mac = crypto::hmacSha256(rootSecret_, w.data());
    w.bytes(mac);
    return w.take();
}

bool ReferenceSender::acceptWelcome(ByteView d) {
    if (d.size() != 100 || !std::equal(d.begin(), d.begin() + 4, "VXL1") || d[4] != 1 || d[5] != 2) return false;
    // The MAC input is the first 68 bytes plus the client nonce, which the welcome itself does not
    // carry. That ties the reply to this sender's latest hello.
    Bytes macInput = slice(d, 0, 68);
    common::append(macInput, clientNonce_);
    if (!crypto::constantTimeEqual(crypto::hmacSha256(rootSecret_, macInput), d.subspan(68, 32))) return false;
    if (d[6] != 0 || d[7] != 0) return false;
    sessionID_ = common::loadBE64(&d[40]);
    c2sPrefix_ = slice(d, 48, 4);
    s2cPrefix_ = slice(d, 52, 4);
    if (sessionID_ == 0 || c2sPrefix_ == s2cPrefix_) return false;

    // The salt is the client nonce followed by the server nonce from offsets 8 to 39; the reverse
    // order would give other keys.
    Bytes salt = clientNonce_;
    common::append(salt, d.subspan(8, 32));
    const Bytes idBytes = slice(d, 40, 8);
    auto derive = [&](std::string_view label) {
        Bytes info = common::toBytes(label);
        common::append(info, idBytes);
        return *crypto::hkdfSha256(rootSecret_, salt, info, 32);
    };
    c2sKey_ = derive(VXL::hkdfInfoC2S);
    s2cKey_ = derive(VXL::hkdfInfoS2C);
    // New keys start a new nonce space, so both counters begin again. With 0 as the highest seen,
    // the host's first sequence 1 is accepted.
    nextSequence_ = 1;
    highestFromHost_ = 0;
    return true;
}

std::optional<std::pair<std::uint8_t, std::uint16_t>> ReferenceSender::readBusyOrError(ByteView d) const {
    if (d.size() != 74 || !std::equal(d.begin(), d.begin() + 4, "VXL1") || d[4] != 1) return std::nullopt;
    if (d[5] != 6 && d[5] != 7) return std::nullopt;
    // The MAC covers 42 bytes: the 8-byte header, the 32-byte echoed client nonce and the 2-byte
    // reason.
    if (!crypto::constantTimeEqual(crypto::hmacSha256(rootSecret_, d.first(42)), d.subspan(42, 32)))
        return std::nullopt;
    if (!std::equal(clientNonce_.begin(), clientNonce_.end(), d.begin() + 8)) return std::nullopt;
    return std::make_pair(d[5], common::loadBE16(&d[40]));
}

SealedFields ReferenceSender::audioFields(std::uint64_t sequence) const {
    SealedFields f;
    f.type = 3;
    f.sessionID = sessionID_;
    f.sequence = sequence;
    f.sampleRate = 48000;
    f.codecID = 1;
    f.channels = 1;
    f.frameCount = 480;
    f.payloadLength = 960;
    return f;
}

// Seals the fields exactly as given, without checking them or touching nextSequence_. A caller can
// thus build headers that audio() would not, for example with a payloadLength that differs from
// the payload.
Bytes ReferenceSender::sealCustom(const SealedFields& f, ByteView payload) const {
    common::ByteWriter w;
    putHeader(w, f.type, f.flags);
    w.be64(f.sessionID).be64(f.sequence).be64(f.captureTimestamp).be32(f.sampleRate).u8(f.codecID).u8(f.channels);
    w.be16(f.frameCount).be16(f.payloadLength).be16(f.reserved);
    crypto::AesGcm gcm(c2sKey_);
    // Taken before the ciphertext is appended, so the additional data is just the 44 header bytes.
    const Bytes header = w.data();
    w.bytes(gcm.seal(nonceFor(c2sPrefix_, f.sequence), header, payload));
    return w.take();
}

Bytes ReferenceSender::audio(ByteView pcm, std::uint64_t captureTimestamp, bool muted) {
    if (pcm.size() != 960) throw std::invalid_argument("reference sender: 960 bytes of PCM");
    // The counter moves only after the size check, so a rejected call leaves no gap.
    SealedFields f = audioFields(nextSequence_++);
    f.flags = muted ? 1 : 0;
    f.captureTimestamp = captureTimestamp;
    return sealCustom(f, pcm);
}

Bytes ReferenceSender::heartbeat() {
    SealedFields f;
    f.type = 4;
    f.sessionID = sessionID_;
    f.sequence = nextSequence_++;
    return sealCustom(f, {});
}

Bytes ReferenceSender::goodbye() {
    SealedFields f;
    f.type = 5;
    f.sessionID = sessionID_;
    f.sequence = nextSequence_++;
    return sealCustom(f, {});
}

std::optional<std::uint8_t> ReferenceSender::openFromHost(ByteView d) {
    if (d.size() != 60 || !std::equal(d.begin(), d.begin() + 4, "VXL1") || d[4] != 1) return std::nullopt;
    if (d[5] != 4 && d[5] != 5) return std::nullopt;
    if (common::loadBE64(&d[8]) != sessionID_) return std::nullopt;
    const std::uint64_t sequence = common::loadBE64(&d[16]);
    // Numbers must rise strictly but may skip: after 5, both 4 and 5 are refused while 7 is
    // accepted.
    if (sequence <= highestFromHost_) return std::nullopt;
    crypto::AesGcm gcm(s2cKey_);
    // The part from offset 44 is 16 bytes long, so it is the tag alone and the plaintext is empty.
    if (!gcm.open(nonceFor(s2cPrefix_, sequence), d.first(44), d.subspan(44))) return std::nullopt;
    // Updated only once the tag has verified; otherwise a damaged datagram with a high number
    // would block the genuine ones after it.
    highestFromHost_ = sequence;
    return d[5];
}

}  // namespace vxl::testing
