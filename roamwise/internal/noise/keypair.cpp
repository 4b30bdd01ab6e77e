/*
 * Wraps the X25519, HMAC-SHA256 and AES-256-GCM calls of common::crypto for the agent. Lengths of
 * keys that arrive as views are checked before use, and failures come back as error values with
 * fixed texts. An AEAD keeps one cipher context for its lifetime, and its mutex lets Seal and Open
 * share that context between threads.
 */
#include "roamwise/internal/noise/keypair.h"

#include <algorithm>

namespace roamwise::noise {

gocompat::Result<Keypair> GenerateKeypair() {
    const auto kp = common::crypto::x25519Generate();
    Keypair out;
    out.Private = kp.privateKey;
    out.Public = kp.publicKey;
    return out;
}

gocompat::Result<Keypair> KeypairFromPrivate(common::ByteView privateKey) {
    // The length is settled first because the copy below writes privateKey.size() bytes into a
    // 32-byte array.
    if (privateKey.size() != 32) return gocompat::Error::New("crypto/ecdh: invalid private key size");
    const auto pub = common::crypto::x25519PublicKey(privateKey);
    if (!pub) return gocompat::Error::New("crypto/ecdh: invalid private key");
    Keypair out;
    std::copy(privateKey.begin(), privateKey.end(), out.Private.begin());
    out.Public = *pub;
    return out;
}

gocompat::Result<Key32> dh(const Key32& privateKey, common::ByteView remotePublic) {
    if (remotePublic.size() != 32) return gocompat::Error::New("crypto/ecdh: invalid public key");
    const auto shared = common::crypto::x25519(privateKey, remotePublic);
    if (!shared) return gocompat::Error::New("crypto/ecdh: bad X25519 remote ECDH input: low order point");
    return *shared;
}

common::crypto::Digest hmacSHA256(common::ByteView key, std::initializer_list<common::ByteView> parts) {
    std::size_t total = 0;
    for (const auto& p : parts) total += p.size();
    common::Bytes joined;
    joined.reserve(total);
    // The parts are joined without separators or lengths, so {"ab", "c"} and {"a", "bc"} give the
    // same digest; a caller that needs them apart must delimit them itself.
    for (const auto& p : parts) common::append(joined, p);
    return common::crypto::hmacSha256(key, joined);
}

AEAD::AEAD(const Key32& key) : gcm_(key) {}
AEAD::~AEAD() = default;

common::Bytes AEAD::Seal(common::ByteView nonce, common::ByteView plaintext, common::ByteView additionalData) const {
    std::lock_guard lock(mutex_);
    // The cipher takes the additional data before the text, the reverse of this method's own
    // parameter order.
    return gcm_.seal(nonce, additionalData, plaintext);
}

std::optional<common::Bytes> AEAD::Open(common::ByteView nonce, common::ByteView sealed,
                                        common::ByteView additionalData) const {
    // Anything shorter than 16 bytes cannot hold a tag; exactly 16 bytes is a sealed empty message
    // and goes on to the cipher.
    if (nonce.size() != NonceSize || sealed.size() < Overhead) return std::nullopt;
    std::lock_guard lock(mutex_);
    return gcm_.open(nonce, additionalData, sealed);
}

gocompat::Result<std::unique_ptr<AEAD>> NewAEAD(common::ByteView key) {
    if (key.size() != 32) return gocompat::Error::New("crypto/aes: invalid key size " + std::to_string(key.size()));
    Key32 k;
    std::copy(key.begin(), key.end(), k.begin());
    return std::make_unique<AEAD>(k);
}

}  // namespace roamwise::noise
