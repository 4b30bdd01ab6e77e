/*
 * Builds and splits datagrams as plain byte strings, holding no state beyond one shared error
 * value. Signing goes through encodeJSON first, then signedTag over those finished bytes, and the
 * tag is appended last; opening cuts the tag off and recomputes it over the rest. The readers copy
 * nothing: what they return points into the caller's datagram, so that buffer must outlive the
 * result.
 */
#include "roamwise/internal/wire/datagram.h"

#include <algorithm>

#include "common/Crypto.h"
#include "roamwise/internal/wire/labels.h"

namespace roamwise::wire {

using common::ByteView;
using common::Bytes;

const gocompat::Error ErrShort = gocompat::Error::New("wire: packet too short");

std::optional<Header> ReadHeader(ByteView datagram) {
    // The reads below touch bytes 0 to 4, so this check has to come first.
    if (datagram.size() < HeaderSize) return std::nullopt;
    Header h;
    h.magic = std::string_view(reinterpret_cast<const char*>(datagram.data()), 4);
    // A type byte of 0x41 gives isSigned true and type 1.
    h.isSigned = (datagram[4] & SignedBit) != 0;
    h.type = std::uint8_t(datagram[4] & ~SignedBit);
    return h;
}

gocompat::Result<Bytes> encodeJSON(std::uint8_t type, const json::Value& record, std::string_view magic) {
    auto body = json::Marshal(record);
    if (!body.ok()) return body.err;
    Bytes out;
    // Room for the tag is reserved even for unsigned datagrams, so EncodeSigned can append it
    // without growing the buffer.
    out.reserve(magic.size() + 1 + body.value.size() + TagSize);
    common::append(out, common::view(magic));
    out.push_back(type);
    common::append(out, common::view(body.value));
    return out;
}

std::array<std::uint8_t, TagSize> signedTag(ByteView key, ByteView datagram) {
    Bytes input;
    input.reserve(labels::DatagramTag.size() + datagram.size());
    common::append(input, common::view(labels::DatagramTag));
    common::append(input, datagram);
    const auto mac = common::crypto::hmacSha256(key, input);
    std::array<std::uint8_t, TagSize> tag;
    std::copy(mac.begin(), mac.begin() + TagSize, tag.begin());
    return tag;
}

gocompat::Result<Bytes> EncodeSigned(std::uint8_t type, const json::Value& record, ByteView key,
                                     std::string_view magic) {
    auto out = encodeJSON(std::uint8_t(type | SignedBit), record, magic);
    if (!out.ok()) return out;
    const auto tag = signedTag(key, out.value);
    common::append(out.value, tag);
    return out;
}

std::optional<ByteView> OpenSigned(ByteView datagram, std::span<const ByteView> keys) {
    // 20 is the 4-byte magic plus the tag, so 21 bytes, with an empty body, is the shortest
    // accepted. The check also keeps the subtraction below from wrapping.
    if (datagram.size() <= 20 || (datagram[4] & SignedBit) == 0) return std::nullopt;
    const ByteView signedPart = datagram.first(datagram.size() - TagSize);
    const ByteView received = datagram.last(TagSize);
    for (const ByteView& key : keys) {
        // Anyone can compute an HMAC under an empty key, so an unset key must never match.
        if (key.empty()) continue;
        const auto tag = signedTag(key, signedPart);
        if (common::crypto::constantTimeEqual(tag, received))
            return signedPart.subspan(HeaderSize);
    }
    return std::nullopt;
}

std::optional<ByteView> OpenSigned(ByteView datagram, std::initializer_list<ByteView> keys) {
    return OpenSigned(datagram, std::span<const ByteView>(keys.begin(), keys.size()));
}

gocompat::Result<Bytes> EncodeRelayData(ByteView sessionID, ByteView packet) {
    if (sessionID.size() != SessionIDSize) return gocompat::Error::New("wire: session id must be 16 bytes");
    Bytes out;
    out.reserve(RelayHeaderSize + packet.size());
    common::append(out, common::view(MagicRelay));
    out.push_back(TypeRelayData);
    common::append(out, sessionID);
    common::append(out, packet);
    return out;
}

gocompat::Result<RelayData> ParseRelayData(ByteView datagram) {
    // Exactly 21 bytes pass and give an empty packet.
    if (datagram.size() < RelayHeaderSize) return ErrShort;
    return RelayData{datagram.subspan(HeaderSize, SessionIDSize), datagram.subspan(RelayHeaderSize)};
}

}  // namespace roamwise::wire
