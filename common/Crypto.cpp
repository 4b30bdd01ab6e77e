/*
 * Wraps OpenSSL for random bytes, hashing, key derivation, AES, X25519 and Ed25519, with byte
 * views as input. Failures are reported in three ways: the process aborts where a random source,
 * hash or key generation fails, exceptions mark bad arguments or failed set-up when encrypting or
 * signing, and an empty result or false covers input that may come from a peer. Key pairs start
 * from secureRandom and get their public half through the same functions callers use. AesGcm keeps
 * its key loaded between messages, while the other functions set up their contexts anew for each
 * call.
 */
#include "common/Crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "common/Ossl.h"

namespace common::crypto {

void secureRandom(std::span<std::uint8_t> out) {
    if (out.empty()) return;
    // RAND_bytes returns 1 only on success. Ending the process keeps a caller from going on with a
    // buffer that was not filled with random bytes.
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        std::fprintf(stderr, "fatal: the secure random source failed: %s\n", ossl::errorText().c_str());
        std::abort();
    }
}

Bytes randomBytes(std::size_t count) {
    Bytes b(count);
    secureRandom(b);
    return b;
}

Digest sha256(ByteView data) {
    Digest d{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr) != 1) {
        std::abort();  // cannot happen with the default provider
    }
    return d;
}

Digest hmacSha256(ByteView key, ByteView data) {
    Digest d{};
    std::size_t len = d.size();
    // An empty view may hold a null pointer, which OpenSSL takes as no key given, so an empty key
    // is passed as a real address with length 0.
    static const std::uint8_t empty = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.empty() ? &empty : key.data(), key.size(),
                   data.data(), data.size(), d.data(), d.size(), &len)) {
        std::abort();
    }
    return d;
}

std::optional<Bytes> hkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
    // HKDF expands to at most 255 blocks of one hash length, here 32 bytes: 8160 bytes are
    // accepted and 8161 refused.
    if (length == 0 || length > 255 * 32) return std::nullopt;
    ossl::Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) return std::nullopt;
    ossl::KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) return std::nullopt;
    static std::uint8_t none = 0;
    // A writable array because the parameter constructor takes a non-const char pointer; the size
    // 0 passed with it makes OpenSSL measure the string itself.
    char digest[] = "SHA256";
    // Room for four parameters and the end marker, which OpenSSL needs to find where the list
    // stops. The parameters only point at the caller's bytes, so those must stay alive until the
    // derivation is done.
    OSSL_PARAM params[5];
    int n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, ikm.empty() ? &none : const_cast<std::uint8_t*>(ikm.data()), ikm.size());
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, salt.empty() ? &none : const_cast<std::uint8_t*>(salt.data()), salt.size());
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, info.empty() ? &none : const_cast<std::uint8_t*>(info.data()), info.size());
    params[n] = OSSL_PARAM_construct_end();
    Bytes out(length);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return std::nullopt;
    return out;
}

void wipe(void* data, std::size_t size) {
    // OPENSSL_cleanse is used because the compiler may drop a plain memset on memory that is not
    // read again.
    if (data && size) OPENSSL_cleanse(data, size);
}

bool constantTimeEqual(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    // The time taken does not depend on where the first difference lies, unlike memcmp, so it
    // tells nothing about how much of a secret matched. The length check above does return early,
    // so lengths are not hidden.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Sealing and opening have a context each, so one does not disturb the other's nonce or its
// length. A call rewrites its context, so two seals, or two opens, on one object must not overlap.
// The lengths start at 12, OpenSSL's default for GCM.
struct AesGcm::Impl {
    ossl::CipherCtx enc{EVP_CIPHER_CTX_new()};
    ossl::CipherCtx dec{EVP_CIPHER_CTX_new()};
    std::size_t encNonce = 12;
    std::size_t decNonce = 12;
};

namespace {

// Keeps `current` equal to what the context really uses: it changes only after OpenSSL accepted
// the new length. An empty nonce is refused.
bool setIvLength(EVP_CIPHER_CTX* ctx, std::size_t& current, std::size_t wanted) {
    if (wanted == current) return true;
    if (wanted == 0 || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(wanted), nullptr) != 1)
        return false;
    current = wanted;
    return true;
}

}  // namespace

// The key's size picks AES-128 or AES-256. The key is loaded into both contexts once, so later
// calls need to supply only a nonce.
AesGcm::AesGcm(ByteView key) : impl_(std::make_unique<Impl>()) {
    const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_gcm() : key.size() == 32 ? EVP_aes_256_gcm() : nullptr;
    if (!cipher) throw std::invalid_argument("AES-GCM needs a 16- or 32-byte key");
    if (!impl_->enc || !impl_->dec || EVP_EncryptInit_ex(impl_->enc.get(), cipher, nullptr, key.data(), nullptr) != 1 ||
        EVP_DecryptInit_ex(impl_->dec.get(), cipher, nullptr, key.data(), nullptr) != 1) {
        throw std::runtime_error("AES-GCM set-up failed");
    }
}

AesGcm::~AesGcm() = default;
// A moved-from object has no Impl left, so it may only be destroyed or assigned to.
AesGcm::AesGcm(AesGcm&&) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&&) noexcept = default;

// The caller must bring a different nonce for each message under one key, as GCM requires. The
// order is fixed: nonce length, nonce, additional data, plaintext, and the tag only after the
// final step.
bool AesGcm::seal(ByteView nonce, ByteView aad, ByteView plaintext, std::uint8_t* out, std::uint8_t* tag) {
    EVP_CIPHER_CTX* ctx = impl_->enc.get();
    if (!setIvLength(ctx, impl_->encNonce, nonce.size())) return false;
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
    int len = 0;
    // A null output pointer tells OpenSSL that these bytes are authenticated but not encrypted.
    if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        return false;
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
        return false;
    if (EVP_EncryptFinal_ex(ctx, out + plaintext.size(), &len) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, tagSize, tag) == 1;
}

// The plaintext is written to `out` before the tag is checked in the final step, so its content
// counts only when this returns true.
bool AesGcm::open(ByteView nonce, ByteView aad, ByteView ciphertext, const std::uint8_t* tag, std::uint8_t* out) {
    EVP_CIPHER_CTX* ctx = impl_->dec.get();
    if (!setIvLength(ctx, impl_->decNonce, nonce.size())) return false;
    if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
    int len = 0;
    if (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        return false;
    if (!ciphertext.empty() &&
        EVP_DecryptUpdate(ctx, out, &len, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1)
        return false;
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, tagSize, const_cast<std::uint8_t*>(tag)) != 1) return false;
    return EVP_DecryptFinal_ex(ctx, out + ciphertext.size(), &len) == 1;
}

Bytes AesGcm::seal(ByteView nonce, ByteView aad, ByteView plaintext) {
    // The tag follows the ciphertext: 20 bytes of plaintext put it at offset 20. Success is at
    // least tagSize long, so an empty result means failure.
    Bytes out(plaintext.size() + tagSize);
    if (!seal(nonce, aad, plaintext, out.data(), out.data() + plaintext.size())) return {};
    return out;
}

std::optional<Bytes> AesGcm::open(ByteView nonce, ByteView aad, ByteView sealed) {
    // Input of exactly tagSize bytes is valid and opens to an empty plaintext if the tag matches.
    if (sealed.size() < tagSize) return std::nullopt;
    const std::size_t n = sealed.size() - tagSize;
    Bytes out(n);
    if (!open(nonce, aad, sealed.first(n), sealed.data() + n, out.data())) return std::nullopt;
    return out;
}

namespace {

const EVP_CIPHER* cbcFor(std::size_t keySize) {
    return keySize == 16 ? EVP_aes_128_cbc() : keySize == 32 ? EVP_aes_256_cbc() : nullptr;
}

}  // namespace

Bytes aesCbcEncrypt(ByteView key, ByteView iv, ByteView plaintext) {
    const EVP_CIPHER* cipher = cbcFor(key.size());
    if (!cipher || iv.size() != 16) throw std::invalid_argument("AES-CBC needs a 16- or 32-byte key and a 16-byte IV");
    ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    // OpenSSL pads by default with 1 to 16 bytes, so 20 bytes become 32 and 16 also become 32. The
    // final resize cuts the buffer to what was written.
    Bytes out(plaintext.size() + 16);
    int len = 0, fin = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1) {
        throw std::runtime_error("AES-CBC failed");
    }
    out.resize(static_cast<std::size_t>(len + fin));
    return out;
}

std::optional<Bytes> aesCbcDecrypt(ByteView key, ByteView iv, ByteView ciphertext) {
    const EVP_CIPHER* cipher = cbcFor(key.size());
    // Padded ciphertext is never empty and fills whole blocks, so other sizes are refused before
    // OpenSSL is called.
    if (!cipher || iv.size() != 16 || ciphertext.empty() || ciphertext.size() % 16 != 0) return std::nullopt;
    ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    Bytes out(ciphertext.size() + 16);
    int len = 0, fin = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(len + fin));
    return out;
}

namespace {

// X25519 private keys and Ed25519 seeds are both 32 bytes, so one check serves both; `type`
// decides how the bytes are read.
ossl::PKey rawPrivate(int type, ByteView key) {
    if (key.size() != 32) return nullptr;
    return ossl::PKey(EVP_PKEY_new_raw_private_key(type, nullptr, key.data(), key.size()));
}

ossl::PKey rawPublic(int type, ByteView key) {
    if (key.size() != 32) return nullptr;
    return ossl::PKey(EVP_PKEY_new_raw_public_key(type, nullptr, key.data(), key.size()));
}

bool publicOf(EVP_PKEY* key, std::array<std::uint8_t, 32>& out) {
    std::size_t len = out.size();
    return EVP_PKEY_get_raw_public_key(key, out.data(), &len) == 1 && len == 32;
}

}  // namespace

X25519KeyPair x25519Generate() {
    X25519KeyPair kp{};
    secureRandom(kp.privateKey);
    auto pub = x25519PublicKey(kp.privateKey);
    // X25519 adjusts the scalar when it is used, so any 32 random bytes are a valid private key
    // and only a library failure ends here.
    if (!pub) std::abort();
    kp.publicKey = *pub;
    return kp;
}

std::optional<std::array<std::uint8_t, 32>> x25519PublicKey(ByteView privateKey) {
    auto key = rawPrivate(EVP_PKEY_X25519, privateKey);
    std::array<std::uint8_t, 32> pub{};
    if (!key || !publicOf(key.get(), pub)) return std::nullopt;
    return pub;
}

std::optional<std::array<std::uint8_t, 32>> x25519(ByteView privateKey, ByteView peerPublicKey) {
    auto priv = rawPrivate(EVP_PKEY_X25519, privateKey);
    auto peer = rawPublic(EVP_PKEY_X25519, peerPublicKey);
    if (!priv || !peer) return std::nullopt;
    ossl::PKeyCtx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
    std::array<std::uint8_t, 32> shared{};
    std::size_t len = shared.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != 32) {
        return std::nullopt;  // includes the all-zero result OpenSSL refuses
    }
    // Collects the bits of the whole secret, so `any` stays 0 only if all 32 bytes are zero. Such
    // a result comes from a peer key of low order and does not depend on our private key, so it is
    // refused.
    std::uint8_t any = 0;
    for (auto b : shared) any |= b;
    if (any == 0) return std::nullopt;
    return shared;
}

Ed25519KeyPair ed25519Generate() {
    std::array<std::uint8_t, 32> seed{};
    secureRandom(seed);
    auto kp = ed25519FromSeed(seed);
    if (!kp) std::abort();
    return *kp;
}

std::optional<Ed25519KeyPair> ed25519FromSeed(ByteView seed) {
    auto key = rawPrivate(EVP_PKEY_ED25519, seed);
    Ed25519KeyPair kp{};
    if (!key || !publicOf(key.get(), kp.publicKey)) return std::nullopt;
    // Copied only after rawPrivate has accepted the seed, which means it is 32 bytes long.
    std::copy(seed.begin(), seed.end(), kp.seed.begin());
    return kp;
}

Bytes ed25519Sign(ByteView seed, ByteView message) {
    auto key = rawPrivate(EVP_PKEY_ED25519, seed);
    if (!key) throw std::invalid_argument("Ed25519 needs a 32-byte seed");
    ossl::MdCtx ctx(EVP_MD_CTX_new());
    Bytes sig(64);
    std::size_t len = sig.size();
    // No digest is named because Ed25519 does its own hashing; that is also why the message goes
    // in whole, in a single call.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1) {
        throw std::runtime_error("Ed25519 signing failed");
    }
    return sig;
}

// False covers a wrong length, an unusable key and a signature that does not match alike, so
// callers cannot tell them apart.
bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) {
    if (signature.size() != 64) return false;
    auto key = rawPublic(EVP_PKEY_ED25519, publicKey);
    if (!key) return false;
    ossl::MdCtx ctx(EVP_MD_CTX_new());
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace common::crypto
