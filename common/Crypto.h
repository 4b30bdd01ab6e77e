#pragma once
// General-purpose cryptography on OpenSSL 3 (EVP). Nothing here knows any
// product protocol; callers supply keys, nonces and labels.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/Bytes.h"

namespace common::crypto {

// Fills `out` from the system's secure random source. A host without
// randomness must not run: a failing source aborts the process.
void secureRandom(std::span<std::uint8_t> out);
Bytes randomBytes(std::size_t count);

using Digest = std::array<std::uint8_t, 32>;
Digest sha256(ByteView data);
Digest hmacSha256(ByteView key, ByteView data);
// RFC 5869 extract-and-expand; nothing when `length` is over 255*32.
std::optional<Bytes> hkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);

// Compares in time that depends only on the length.
bool constantTimeEqual(ByteView a, ByteView b);

// Overwrites memory that held key material (OPENSSL_cleanse), in a way the
// compiler cannot leave out. Key holders call it when a key dies or is
// replaced.
void wipe(void* data, std::size_t size);
inline void wipe(std::span<std::uint8_t> bytes) { wipe(bytes.data(), bytes.size()); }
template <std::size_t N>
void wipe(std::array<std::uint8_t, N>& key) {
    wipe(key.data(), N);
}
template <class T>
void wipe(std::optional<T>& key) {
    if (key) wipe(*key);
}

// Wipes a key when the scope that holds it ends, however it ends.
template <class T>
class WipeOnExit {
public:
    explicit WipeOnExit(T& key) : key_(key) {}
    ~WipeOnExit() { wipe(key_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    T& key_;
};

// AES-GCM with a 16-byte tag. One object keeps one cipher context with its
// key schedule, so sealing many packets costs no set-up; not thread-safe.
class AesGcm {
public:
    static constexpr std::size_t tagSize = 16;
    // 16-byte key: AES-128; 32-byte key: AES-256. Other sizes throw
    // std::invalid_argument.
    explicit AesGcm(ByteView key);
    ~AesGcm();
    AesGcm(AesGcm&&) noexcept;
    AesGcm& operator=(AesGcm&&) noexcept;

    // Encrypts `plaintext` into `out` (same length; may alias) and writes the
    // tag. False only when the library fails.
    bool seal(ByteView nonce, ByteView aad, ByteView plaintext, std::uint8_t* out, std::uint8_t* tag);
    // Decrypts into `out` when the tag verifies; false otherwise.
    bool open(ByteView nonce, ByteView aad, ByteView ciphertext, const std::uint8_t* tag, std::uint8_t* out);

    // ciphertext || tag
    Bytes seal(ByteView nonce, ByteView aad, ByteView plaintext);
    // Takes ciphertext || tag.
    std::optional<Bytes> open(ByteView nonce, ByteView aad, ByteView sealed);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// AES-CBC with PKCS#7 padding; 16- or 32-byte key, 16-byte IV.
Bytes aesCbcEncrypt(ByteView key, ByteView iv, ByteView plaintext);
std::optional<Bytes> aesCbcDecrypt(ByteView key, ByteView iv, ByteView ciphertext);

// X25519.
struct X25519KeyPair {
    std::array<std::uint8_t, 32> privateKey;
    std::array<std::uint8_t, 32> publicKey;
};
X25519KeyPair x25519Generate();
std::optional<std::array<std::uint8_t, 32>> x25519PublicKey(ByteView privateKey);
// Nothing for a malformed key or an all-zero shared secret.
std::optional<std::array<std::uint8_t, 32>> x25519(ByteView privateKey, ByteView peerPublicKey);

// Ed25519.
struct Ed25519KeyPair {
    std::array<std::uint8_t, 32> seed;
    std::array<std::uint8_t, 32> publicKey;
};
Ed25519KeyPair ed25519Generate();
std::optional<Ed25519KeyPair> ed25519FromSeed(ByteView seed);
Bytes ed25519Sign(ByteView seed, ByteView message);
bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature);

}  // namespace common::crypto
