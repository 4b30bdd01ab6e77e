#pragma once
// Device keys and the small primitives the agent core shares: X25519 key
// pairs and agreement, multi-part HMAC-SHA256 and the AES-256-GCM AEAD.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>

#include "common/Bytes.h"
#include "common/Crypto.h"
#include "roamwise/internal/gocompat/errors.h"

namespace roamwise::noise {

using Key32 = std::array<std::uint8_t, 32>;

// An X25519 key pair: the 32-byte private scalar and the 32-byte public key.
struct Keypair {
    Key32 Private{};
    Key32 Public{};
};

// A fresh key pair from the system's secure random source.
gocompat::Result<Keypair> GenerateKeypair();
// The key pair of a 32-byte private key ("crypto/ecdh: invalid private key
// size" otherwise).
gocompat::Result<Keypair> KeypairFromPrivate(common::ByteView privateKey);

// X25519 agreement. A remote key that is not 32 bytes gives
// "crypto/ecdh: invalid public key"; a low-order key (all-zero result)
// "crypto/ecdh: bad X25519 remote ECDH input: low order point".
gocompat::Result<Key32> dh(const Key32& privateKey, common::ByteView remotePublic);

// HMAC-SHA256 over the parts written one after the other.
common::crypto::Digest hmacSHA256(common::ByteView key, std::initializer_list<common::ByteView> parts);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag. Safe for use from
// several threads at once.
class AEAD {
public:
    static constexpr std::size_t NonceSize = 12;
    static constexpr std::size_t Overhead = 16;

    explicit AEAD(const Key32& key);
    ~AEAD();
    AEAD(const AEAD&) = delete;
    AEAD& operator=(const AEAD&) = delete;

    // ciphertext followed by the tag.
    common::Bytes Seal(common::ByteView nonce, common::ByteView plaintext, common::ByteView additionalData) const;
    // Nothing when the tag does not verify (or the nonce is not 12 bytes).
    std::optional<common::Bytes> Open(common::ByteView nonce, common::ByteView sealed,
                                      common::ByteView additionalData) const;

private:
    mutable std::mutex mutex_;
    mutable common::crypto::AesGcm gcm_;
};

// An AEAD under a 32-byte key; any other length gives
// "crypto/aes: invalid key size N".
gocompat::Result<std::unique_ptr<AEAD>> NewAEAD(common::ByteView key);

}  // namespace roamwise::noise
