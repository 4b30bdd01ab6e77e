// Fuzzes everything that reads a received microphone datagram: the three
// handshake parsers and the opener. The first input byte picks the mode:
//   even: the rest is a datagram as it arrived;
//   odd:  the rest is a 44-byte header followed by a payload, sealed here with
//         the opener's key so that the checks after authentication are
//         reached too.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "VXLProtocol/Handshake.h"
#include "VXLProtocol/Opener.h"
#include "VXLProtocol/VXL.h"
#include "common/Crypto.h"

namespace {

using namespace vxl;

constexpr std::uint64_t sessionID = 0x0123456789ABCDEFULL;

Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(seed + i);
    return b;
}

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void openAndCheck(const Bytes& key, const Bytes& prefix, common::ByteView datagram) {
    Opener opener(key, prefix, sessionID);
    const OpenResult r = opener.open(datagram);
    check(r.isAccepted() != r.reason().has_value());
    if (!r.isAccepted()) return;
    const OpenedMessage& m = *r.message();
    check(datagram.size() == VXL::audioDatagramSize || datagram.size() == VXL::emptySealedDatagramSize);
    check(m.type == MessageType::audio ? m.payload.size() == VXL::audioPayloadSize : m.payload.empty());
    check(m.sequence != 0 && opener.window().highestSequence() == m.sequence);
    check(opener.open(datagram).reason() == RejectReason::replayDup);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Bytes secret = pattern(32, 0x01);
    static const Bytes clientNonce = pattern(32, 0x40);
    static const Bytes key = pattern(32, 0x80);
    static const Bytes prefix{0xC2, 0x5C, 0x00, 0x01};
    if (size == 0) return 0;
    const common::ByteView input(data + 1, size - 1);

    if (data[0] % 2 == 0) {
        const auto hello = Handshake::parseHello(secret, input);
        if (hello.isAccepted()) check(input.size() == VXL::helloSize);
        const auto welcome = Handshake::parseWelcome(secret, clientNonce, input);
        if (welcome.isAccepted()) check(welcome.value().sessionID != 0);
        const auto busy = Handshake::parseBusyOrError(secret, input);
        if (busy.isAccepted())
            check(busy.value().type == MessageType::busy || busy.value().type == MessageType::error);
        openAndCheck(key, prefix, input);
        return 0;
    }

    if (input.size() < VXL::sealedHeaderSize) return 0;
    const common::ByteView header = input.first(VXL::sealedHeaderSize);
    const common::ByteView payload = input.subspan(VXL::sealedHeaderSize).first(
        std::min<std::size_t>(input.size() - VXL::sealedHeaderSize, VXL::maxDatagramSize));
    Bytes datagram(header.begin(), header.end());
    common::Bytes nonce(prefix);
    nonce.insert(nonce.end(), header.begin() + 16, header.begin() + 24);
    common::crypto::AesGcm gcm(key);
    common::append(datagram, gcm.seal(nonce, header, payload));
    openAndCheck(key, prefix, datagram);
    return 0;
}
