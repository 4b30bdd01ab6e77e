/*
 * Lays out the handshake messages at fixed offsets in big-endian order and reads them back. A
 * builder checks its argument sizes, fills a zeroed buffer, then computes the MAC over the bytes
 * before it and appends it, so the MAC has to come last. A parser goes the other way: envelope
 * first, then MAC, then the flags and other format rules, and only then are fields copied out. The
 * functions share no state; the pairing secret is passed in on each call.
 */
#include "VXLProtocol/Handshake.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "VXLProtocol/Envelope.h"
#include "VXLProtocol/VXL.h"
#include "common/Crypto.h"

namespace vxl {

namespace {

using common::loadBE16;
using common::loadBE32;
using common::loadBE64;
using common::storeBE16;
using common::storeBE32;
using common::storeBE64;
namespace crypto = common::crypto;

// 8 header + 32 nonce + 16 client id + 4 rate + 1 codec + 1 channels + 2 frame count + 2
// capabilities + 2 reserved = 68; the 32-byte MAC brings the Hello to 100.
constexpr std::size_t helloMacOffset = 68;
// Also 68, by a different sum: 8 header + 32 nonce + 8 session id + 4 + 4 prefixes + 12 bytes of
// format and timing values.
constexpr std::size_t welcomeMacOffset = 68;
// 8 header + 32 nonce + 2 reason code = 42, and 74 with the MAC.
constexpr std::size_t busyErrorMacOffset = 42;

// Guards the builders' fixed-offset copies: a longer view would run into the next field, a shorter
// one would leave zeros behind.
void require(ByteView value, std::size_t size, const char* what) {
    if (value.size() != size) throw std::invalid_argument(std::string("handshake: ") + what + " has the wrong size");
}

// The caller must make sure that N bytes are readable at `from`; the parsers do so by checking the
// exact datagram size first.
template <std::size_t N>
std::array<std::uint8_t, N> copyArray(const std::uint8_t* from) {
    std::array<std::uint8_t, N> out;
    std::copy(from, from + N, out.begin());
    return out;
}

// HMAC over the datagram's bytes before the MAC, optionally followed by a
// client nonce (the Welcome's case).
crypto::Digest macOf(ByteView rootSecret, ByteView covered, ByteView extra = {}) {
    if (extra.empty()) return crypto::hmacSha256(rootSecret, covered);
    // The Welcome fills this buffer exactly, so covered and extra together must not exceed
    // welcomeSize.
    std::array<std::uint8_t, VXL::welcomeSize> input{};  // 68 + 32
    std::copy(covered.begin(), covered.end(), input.begin());
    std::copy(extra.begin(), extra.end(), input.begin() + covered.size());
    return crypto::hmacSha256(rootSecret, ByteView(input.data(), covered.size() + extra.size()));
}

// Needs at least macOffset + macSize bytes in the datagram, so the size check has to come before
// this call.
bool macMatches(ByteView rootSecret, ByteView datagram, std::size_t macOffset, ByteView extra = {}) {
    const crypto::Digest mac = macOf(rootSecret, datagram.first(macOffset), extra);
    return crypto::constantTimeEqual(mac, datagram.subspan(macOffset, VXL::macSize));
}

}  // namespace

// The common header check comes first because it proves that byte 5 exists. Type is judged before
// exact size, so a 74-byte Busy given to parseHello is badType, not tooShort. With a fixed size of
// 100, 99 bytes give tooShort and 101 give badLength.
std::optional<RejectReason> Handshake::checkEnvelope(ByteView datagram, MessageType expectedType,
                                                     std::size_t fixedSize) {
    if (auto r = detail::checkCommonHeader(datagram)) return r;
    if (datagram[5] != rawValue(expectedType)) return RejectReason::badType;
    if (datagram.size() < fixedSize) return RejectReason::tooShort;
    if (datagram.size() > fixedSize) return RejectReason::badLength;
    return std::nullopt;
}

Bytes Handshake::buildHello(ByteView rootSecret, ByteView clientNonce, ByteView clientID, std::uint32_t sampleRate,
                            std::uint8_t codecID, std::uint8_t channels, std::uint16_t frameCount,
                            std::uint16_t capabilityFlags) {
    require(rootSecret, VXL::keySize, "root secret");
    require(clientNonce, VXL::clientNonceSize, "client nonce");
    require(clientID, VXL::clientIDSize, "client id");
    // Zero filling sets the flags at 6-7 and the reserved field at 66-67, which are not written
    // below but are covered by the MAC.
    Bytes out(VXL::helloSize, 0);
    detail::writeCommonHeader(out.data(), rawValue(MessageType::hello));
    std::copy(clientNonce.begin(), clientNonce.end(), out.begin() + 8);
    std::copy(clientID.begin(), clientID.end(), out.begin() + 40);
    storeBE32(&out[56], sampleRate);
    out[60] = codecID;
    out[61] = channels;
    storeBE16(&out[62], frameCount);
    storeBE16(&out[64], capabilityFlags);
    const auto mac = macOf(rootSecret, ByteView(out).first(helloMacOffset));
    std::copy(mac.begin(), mac.end(), out.begin() + helloMacOffset);
    return out;
}

ParseResult<HelloMessage> Handshake::parseHello(ByteView rootSecret, ByteView datagram) {
    require(rootSecret, VXL::keySize, "root secret");
    if (auto r = checkEnvelope(datagram, MessageType::hello, VXL::helloSize)) return *r;
    // The MAC is checked before the flags, so badFormat is reported only for a datagram made with
    // the right secret.
    if (!macMatches(rootSecret, datagram, helloMacOffset)) return RejectReason::badMac;
    const std::uint8_t* d = datagram.data();
    if (loadBE16(d + 6) != 0) return RejectReason::badFormat;
    HelloMessage m;
    m.clientNonce = copyArray<32>(d + 8);
    m.clientID = copyArray<16>(d + 40);
    m.sampleRate = loadBE32(d + 56);
    m.codecID = d[60];
    m.channels = d[61];
    m.frameCount = loadBE16(d + 62);
    m.capabilityFlags = loadBE16(d + 64);
    m.reserved = loadBE16(d + 66);
    return m;
}

Bytes Handshake::buildWelcome(ByteView rootSecret, ByteView clientNonce, ByteView serverNonce,
                              std::uint64_t sessionID, ByteView c2sNoncePrefix, ByteView s2cNoncePrefix,
                              std::uint32_t sampleRate, std::uint8_t codecID, std::uint8_t channels,
                              std::uint16_t frameCount, std::uint16_t heartbeatIntervalMs,
                              std::uint16_t sessionTimeoutMs) {
    require(rootSecret, VXL::keySize, "root secret");
    require(clientNonce, VXL::clientNonceSize, "client nonce");
    require(serverNonce, VXL::serverNonceSize, "server nonce");
    require(c2sNoncePrefix, VXL::noncePrefixSize, "c2s nonce prefix");
    require(s2cNoncePrefix, VXL::noncePrefixSize, "s2c nonce prefix");
    if (sessionID == 0) throw std::invalid_argument("handshake: session id 0");
    // The size checks above make both prefixes equally long, so this comparison stays inside the
    // second view.
    if (std::equal(c2sNoncePrefix.begin(), c2sNoncePrefix.end(), s2cNoncePrefix.begin()))
        throw std::invalid_argument("handshake: equal nonce prefixes");
    Bytes out(VXL::welcomeSize, 0);
    detail::writeCommonHeader(out.data(), rawValue(MessageType::welcome));
    std::copy(serverNonce.begin(), serverNonce.end(), out.begin() + 8);
    storeBE64(&out[40], sessionID);
    std::copy(c2sNoncePrefix.begin(), c2sNoncePrefix.end(), out.begin() + 48);
    std::copy(s2cNoncePrefix.begin(), s2cNoncePrefix.end(), out.begin() + 52);
    storeBE32(&out[56], sampleRate);
    out[60] = codecID;
    out[61] = channels;
    storeBE16(&out[62], frameCount);
    storeBE16(&out[64], heartbeatIntervalMs);
    storeBE16(&out[66], sessionTimeoutMs);
    // The client nonce goes into the MAC but not into the datagram, which ties this Welcome to one
    // Hello without sending the nonce back.
    const auto mac = macOf(rootSecret, ByteView(out).first(welcomeMacOffset), clientNonce);
    std::copy(mac.begin(), mac.end(), out.begin() + welcomeMacOffset);
    return out;
}

ParseResult<WelcomeMessage> Handshake::parseWelcome(ByteView rootSecret, ByteView expectedClientNonce,
                                                    ByteView datagram) {
    require(rootSecret, VXL::keySize, "root secret");
    require(expectedClientNonce, VXL::clientNonceSize, "client nonce");
    if (auto r = checkEnvelope(datagram, MessageType::welcome, VXL::welcomeSize)) return *r;
    // A Welcome answering a different Hello fails here as badMac, since its MAC was made with
    // another client nonce.
    if (!macMatches(rootSecret, datagram, welcomeMacOffset, expectedClientNonce)) return RejectReason::badMac;
    const std::uint8_t* d = datagram.data();
    if (loadBE16(d + 6) != 0) return RejectReason::badFormat;
    // This check and the next mirror what buildWelcome refuses to build: session id 0 and equal
    // prefixes.
    if (loadBE64(d + 40) == 0) return RejectReason::badFormat;
    // Compares bytes 48-51 with bytes 52-55.
    if (std::equal(d + 48, d + 52, d + 52)) return RejectReason::badFormat;
    WelcomeMessage m;
    m.serverNonce = copyArray<32>(d + 8);
    m.sessionID = loadBE64(d + 40);
    m.c2sNoncePrefix = copyArray<4>(d + 48);
    m.s2cNoncePrefix = copyArray<4>(d + 52);
    m.sampleRate = loadBE32(d + 56);
    m.codecID = d[60];
    m.channels = d[61];
    m.frameCount = loadBE16(d + 62);
    m.heartbeatIntervalMs = loadBE16(d + 64);
    m.sessionTimeoutMs = loadBE16(d + 66);
    return m;
}

Bytes Handshake::buildBusyOrError(ByteView rootSecret, ByteView clientNonce, MessageType type,
                                  std::uint16_t reasonCode) {
    require(rootSecret, VXL::keySize, "root secret");
    require(clientNonce, VXL::clientNonceSize, "client nonce");
    Bytes out(VXL::busyErrorSize, 0);
    detail::writeCommonHeader(out.data(), rawValue(type));
    // Here the client nonce travels in the message itself, so the receiver can match the reply to
    // its Hello.
    std::copy(clientNonce.begin(), clientNonce.end(), out.begin() + 8);
    storeBE16(&out[40], reasonCode);
    const auto mac = macOf(rootSecret, ByteView(out).first(busyErrorMacOffset));
    std::copy(mac.begin(), mac.end(), out.begin() + busyErrorMacOffset);
    return out;
}

Bytes Handshake::buildBusy(ByteView rootSecret, ByteView clientNonce, std::uint16_t reasonCode) {
    return buildBusyOrError(rootSecret, clientNonce, MessageType::busy, reasonCode);
}

Bytes Handshake::buildError(ByteView rootSecret, ByteView clientNonce, std::uint16_t reasonCode) {
    return buildBusyOrError(rootSecret, clientNonce, MessageType::error, reasonCode);
}

ParseResult<BusyErrorMessage> Handshake::parseBusyOrError(ByteView rootSecret, ByteView datagram) {
    require(rootSecret, VXL::keySize, "root secret");
    if (auto r = detail::checkCommonHeader(datagram)) return *r;
    const std::uint8_t type = datagram[5];
    // Two types are valid here, so checkEnvelope, which expects one, is not used; its order of
    // type before size is kept.
    if (type != rawValue(MessageType::busy) && type != rawValue(MessageType::error)) return RejectReason::badType;
    if (datagram.size() < VXL::busyErrorSize) return RejectReason::tooShort;
    if (datagram.size() > VXL::busyErrorSize) return RejectReason::badLength;
    if (!macMatches(rootSecret, datagram, busyErrorMacOffset)) return RejectReason::badMac;
    const std::uint8_t* d = datagram.data();
    if (loadBE16(d + 6) != 0) return RejectReason::badFormat;
    BusyErrorMessage m;
    // The cast is limited to busy and error by the type check above.
    m.type = static_cast<MessageType>(type);
    m.clientNonce = copyArray<32>(d + 8);
    m.reasonCode = loadBE16(d + 40);
    return m;
}

}  // namespace vxl
