#pragma once
// The two per-direction AES-256 keys of a microphone session, derived with
// HKDF-SHA256 from the pairing secret, the two handshake nonces and the
// session id.

#include <cstdint>
#include <string_view>

#include "VXLProtocol/Messages.h"

namespace vxl {

struct SessionKeys {
    Key32 clientToServer{};
    Key32 serverToClient{};
    bool operator==(const SessionKeys&) const = default;
    // Wipes both keys.
    ~SessionKeys();

    // rootSecret, clientNonce and serverNonce are 32 bytes each (a wrong size
    // throws std::invalid_argument). Salt = client nonce || server nonce;
    // info = the direction's label || the session id's 8 big-endian bytes.
    static SessionKeys derive(ByteView rootSecret, ByteView clientNonce, ByteView serverNonce,
                              std::uint64_t sessionID);
    static SessionKeys derive(ByteView rootSecret, ByteView clientNonce, ByteView serverNonce,
                              ByteView sessionIDBigEndian);

private:
    static Key32 deriveOne(ByteView rootSecret, ByteView salt, std::string_view infoPrefix,
                           ByteView sessionIDBigEndian);
};

}  // namespace vxl
