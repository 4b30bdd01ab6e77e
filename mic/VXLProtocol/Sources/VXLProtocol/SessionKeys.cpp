/*
 * Derives both direction keys of a session with HKDF-SHA256. The integer overload of derive() only
 * encodes the session id and forwards to the byte overload, which checks sizes, joins the nonces
 * into a salt and calls deriveOne() once per direction.
 */
#include "VXLProtocol/SessionKeys.h"

#include <algorithm>
#include <stdexcept>

#include "VXLProtocol/VXL.h"
#include "common/Crypto.h"

namespace vxl {

// Every copy of the struct wipes its own keys; bytes copied out of it into other buffers are not
// reached from here.
SessionKeys::~SessionKeys() {
    common::crypto::wipe(clientToServer);
    common::crypto::wipe(serverToClient);
}

SessionKeys SessionKeys::derive(ByteView rootSecret, ByteView clientNonce, ByteView serverNonce,
                                std::uint64_t sessionID) {
    std::array<std::uint8_t, 8> id{};
    common::storeBE64(id.data(), sessionID);
    return derive(rootSecret, clientNonce, serverNonce, id);
}

SessionKeys SessionKeys::derive(ByteView rootSecret, ByteView clientNonce, ByteView serverNonce,
                                ByteView sessionIDBigEndian) {
    // These checks must precede the copies below, which fill arrays of fixed size without checking
    // bounds themselves.
    if (rootSecret.size() != VXL::keySize || clientNonce.size() != VXL::clientNonceSize ||
        serverNonce.size() != VXL::serverNonceSize || sessionIDBigEndian.size() != VXL::sessionIDSize) {
        throw std::invalid_argument("session keys: input of the wrong size");
    }
    std::array<std::uint8_t, VXL::clientNonceSize + VXL::serverNonceSize> salt{};
    std::copy(clientNonce.begin(), clientNonce.end(), salt.begin());
    std::copy(serverNonce.begin(), serverNonce.end(), salt.begin() + VXL::clientNonceSize);
    SessionKeys keys;
    // Both calls share secret, salt and session id, so the label alone separates the two keys.
    keys.clientToServer = deriveOne(rootSecret, salt, VXL::hkdfInfoC2S, sessionIDBigEndian);
    keys.serverToClient = deriveOne(rootSecret, salt, VXL::hkdfInfoS2C, sessionIDBigEndian);
    return keys;
}

Key32 SessionKeys::deriveOne(ByteView rootSecret, ByteView salt, std::string_view infoPrefix,
                             ByteView sessionIDBigEndian) {
    // Holds exactly 11 label bytes and 8 session id bytes. A longer label would overrun it; the
    // static_assert in VXL.h pins the length.
    std::array<std::uint8_t, 19> info{};
    std::copy(infoPrefix.begin(), infoPrefix.end(), info.begin());
    std::copy(sessionIDBigEndian.begin(), sessionIDBigEndian.end(), info.begin() + infoPrefix.size());
    auto out = common::crypto::hkdfSha256(rootSecret, salt, ByteView(info.data(), infoPrefix.size() + 8),
                                          VXL::keySize);
    // Only a broken crypto library fails here; the inputs are always valid.
    common::crypto::WipeOnExit wipeOut(out);
    if (!out || out->size() != VXL::keySize) throw std::runtime_error("session keys: HKDF failed");
    Key32 key;
    std::copy(out->begin(), out->end(), key.begin());
    return key;
}

}  // namespace vxl
