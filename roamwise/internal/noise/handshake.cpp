/*
 * Carries out both sides of a two-message key agreement over one running state: a transcript hash,
 * a chaining key and a cipher key with its counter. Each message is a plain ephemeral public key
 * followed by a sealed payload; the key is hashed, two Diffie-Hellman results are mixed in, and
 * the payload is sealed with the transcript hash as associated data. Writer and reader must
 * perform the same mixing steps in the same order, or the tag does not verify. Message 2 sets
 * done_, which unlocks the transport keys, and e_, re_ and done_ together enforce the order of
 * calls.
 */
#include "roamwise/internal/noise/handshake.h"

#include <algorithm>

#include "common/Crypto.h"

namespace roamwise::noise {

using common::ByteView;
using common::Bytes;
using common::crypto::wipe;
using common::crypto::WipeOnExit;
using gocompat::Error;
using gocompat::Result;

const Error ErrHandshake = Error::New("noise: handshake message did not verify");
const Error ErrOrder = Error::New("noise: handshake step out of order");

namespace {

constexpr std::size_t kKeySize = 32;
// An empty payload still carries its tag, so no valid message is shorter than a key plus a tag.
constexpr std::size_t kMinMessage = kKeySize + common::crypto::AesGcm::tagSize;  // 48

// The 96-bit nonce is four zero bytes and then the counter in big-endian order; n = 1 gives eleven
// zero bytes and 0x01. Both sides must build it alike.
std::array<std::uint8_t, 12> nonceFor(std::uint64_t n) {
    std::array<std::uint8_t, 12> nonce{};
    common::storeBE64(nonce.data() + 4, n);
    return nonce;
}

void wipeState(symmetricState& state) {
    wipe(state.ck);
    wipe(state.h);
    wipe(state.k);
}

// Clears the private half but leaves the optional engaged; a caller that wants it empty resets it
// afterwards.
void wipeKeypair(std::optional<Keypair>& pair) {
    if (pair) wipe(pair->Private);
}

// Takes the first 32 bytes and ignores the rest. The input must hold at least that many, which
// callers ensure by checking kMinMessage first.
Key32 toKey(ByteView b) {
    Key32 k;
    std::copy(b.begin(), b.begin() + kKeySize, k.begin());
    return k;
}

}  // namespace

// Extracts temp = HMAC(ck, input), then expands it: the first output is HMAC(temp, 0x01), the
// second HMAC(temp, first output followed by 0x02). The input may be empty, as in TransportKeys.
std::pair<Key32, Key32> hkdf2(const Key32& ck, ByteView input) {
    auto temp = common::crypto::hmacSha256(ck, input);
    WipeOnExit wipeTemp(temp);
    const std::uint8_t one = 0x01;
    const auto out1 = common::crypto::hmacSha256(temp, ByteView(&one, 1));
    const std::uint8_t two = 0x02;
    const auto out2 = hmacSHA256(temp, {out1, ByteView(&two, 1)});
    return {out1, out2};
}

Handshake::Handshake(bool initiator, ByteView prologue, const Keypair& localStatic, const Key32& remoteStatic)
    : initiator_(initiator), s_(localStatic), rs_(remoteStatic) {
    // The protocol name is 28 bytes, shorter than the hash: padded with zeros.
    std::copy(ProtocolName.begin(), ProtocolName.end(), ss_.h.begin());
    // Must come before any mixHash: the chaining key starts as the padded protocol name, not as a
    // later transcript hash.
    ss_.ck = ss_.h;
    mixHash(prologue);
    // Both branches hash the initiator's static key first, so the two sides reach the same hash
    // although each sees its own key as s_.
    if (initiator_) {
        mixHash(s_.Public);
        mixHash(rs_);
    } else {
        mixHash(rs_);
        mixHash(s_.Public);
    }
}

Handshake::~Handshake() {
    wipeState(ss_);
    wipe(s_.Private);
    wipeKeypair(e_);
    // Still holds a key if a preset pair was set but no message was written.
    wipeKeypair(presetEphemeral_);
}

// The new hash is SHA-256 of the old hash followed by the data, so it depends on every earlier
// input and on their order.
void Handshake::mixHash(ByteView data) {
    Bytes joined(ss_.h.begin(), ss_.h.end());
    common::append(joined, data);
    ss_.h = common::crypto::sha256(joined);
}

void Handshake::mixKey(ByteView input) {
    auto keys = hkdf2(ss_.ck, input);
    WipeOnExit wipeChaining(keys.first);
    WipeOnExit wipeCipher(keys.second);
    ss_.ck = keys.first;
    ss_.k = keys.second;
    // The counter may restart because the cipher key has just been replaced; no nonce repeats
    // under one key.
    ss_.n = 0;
}

Bytes Handshake::encryptAndHash(ByteView plaintext) {
    // Before the first mixKey there is no cipher key and data passes in the clear. Both message
    // writers mix keys first, so their payloads are sealed.
    if (!ss_.k) {
        mixHash(plaintext);
        return Bytes(plaintext.begin(), plaintext.end());
    }
    common::crypto::AesGcm gcm(*ss_.k);
    const auto nonce = nonceFor(ss_.n);
    Bytes sealed = gcm.seal(nonce, ss_.h, plaintext);
    ++ss_.n;
    // The sealed bytes are hashed, not the plaintext, and after sealing, so the reader can follow
    // the same steps from what it receives.
    mixHash(sealed);
    return sealed;
}

Result<Bytes> Handshake::decryptAndHash(ByteView ciphertext) {
    if (!ss_.k) {
        mixHash(ciphertext);
        return Bytes(ciphertext.begin(), ciphertext.end());
    }
    common::crypto::AesGcm gcm(*ss_.k);
    const auto nonce = nonceFor(ss_.n);
    auto opened = gcm.open(nonce, ss_.h, ciphertext);
    // Returns before the counter and hash move on; the caller's earlier mixKey and mixHash steps
    // are not undone here.
    if (!opened) return ErrHandshake;
    ++ss_.n;
    mixHash(ciphertext);
    return std::move(*opened);
}

Error Handshake::newEphemeral() {
    if (presetEphemeral_) {
        e_ = *presetEphemeral_;
        // Resetting the optional would not clear its bytes, so the key is wiped first. A preset
        // pair serves one message.
        wipeKeypair(presetEphemeral_);
        presetEphemeral_.reset();
        return {};
    }
    auto kp = GenerateKeypair();
    if (!kp.ok()) return kp.err;
    e_ = kp.value;
    wipe(kp.value.Private);
    return {};
}

Result<Bytes> Handshake::WriteMessage1(ByteView payload) {
    // A set e_ means message 1 was already begun, so a second call is refused.
    if (!initiator_ || e_ || done_) return ErrOrder;
    if (Error err = newEphemeral()) return err;
    Bytes msg(e_->Public.begin(), e_->Public.end());
    mixHash(e_->Public);
    auto es = dh(e_->Private, rs_);
    if (!es.ok()) return es.err;
    WipeOnExit wipeES(es.value);
    mixKey(es.value);
    auto ss = dh(s_.Private, rs_);
    if (!ss.ok()) return ss.err;
    WipeOnExit wipeSS(ss.value);
    // This second mixing replaces the cipher key, so the payload key depends on both secrets. A
    // 4-byte payload gives a message of 32 + 4 + 16 = 52 bytes.
    mixKey(ss.value);
    common::append(msg, encryptAndHash(payload));
    return msg;
}

Result<Bytes> Handshake::ReadMessage1(ByteView message) {
    if (initiator_ || re_ || done_) return ErrOrder;
    // Checked before re_ is set, so a short message changes nothing.
    if (message.size() < kMinMessage) return ErrHandshake;
    re_ = toKey(message);
    mixHash(*re_);
    // Equals the initiator's dh(e_->Private, rs_), since X25519 gives both key holders the same
    // secret.
    auto es = dh(s_.Private, *re_);
    if (!es.ok()) return es.err;
    WipeOnExit wipeES(es.value);
    mixKey(es.value);
    auto ss = dh(s_.Private, rs_);
    if (!ss.ok()) return ss.err;
    WipeOnExit wipeSS(ss.value);
    mixKey(ss.value);
    return decryptAndHash(message.subspan(kKeySize));
}

Result<Bytes> Handshake::WriteMessage2(ByteView payload) {
    if (initiator_ || !re_ || e_ || done_) return ErrOrder;
    if (Error err = newEphemeral()) return err;
    Bytes msg(e_->Public.begin(), e_->Public.end());
    mixHash(e_->Public);
    auto ee = dh(e_->Private, *re_);
    if (!ee.ok()) return ee.err;
    WipeOnExit wipeEE(ee.value);
    mixKey(ee.value);
    // Pairs this side's ephemeral key with the initiator's static key; ReadMessage2 gets the same
    // value from its static private key and re_.
    auto se = dh(e_->Private, rs_);
    if (!se.ok()) return se.err;
    WipeOnExit wipeSE(se.value);
    mixKey(se.value);
    common::append(msg, encryptAndHash(payload));
    done_ = true;
    return msg;
}

Result<Bytes> Handshake::ReadMessage2(ByteView message) {
    if (!initiator_ || !e_ || done_) return ErrOrder;
    // Taken before the first change, since the steps below overwrite the hash, chaining key and
    // cipher key before the tag can be checked.
    symmetricState saved = ss_;
    const std::optional<Key32> savedRe = re_;
    // Wipes the saved copy on every way out, after fail has restored from it.
    struct WipeSaved {
        symmetricState& state;
        ~WipeSaved() { wipeState(state); }
    } wipeSaved{saved};
    auto fail = [&](Error err) {
        ss_ = saved;
        re_ = savedRe;
        return Result<Bytes>(std::move(err));
    };
    if (message.size() < kMinMessage) return fail(ErrHandshake);
    re_ = toKey(message);
    mixHash(*re_);
    auto ee = dh(e_->Private, *re_);
    if (!ee.ok()) return fail(ee.err);
    WipeOnExit wipeEE(ee.value);
    mixKey(ee.value);
    auto se = dh(s_.Private, *re_);
    if (!se.ok()) return fail(se.err);
    WipeOnExit wipeSE(se.value);
    mixKey(se.value);
    auto payload = decryptAndHash(message.subspan(kKeySize));
    if (!payload.ok()) return fail(payload.err);
    // Set only after the payload tag verified, so a forged message does not release transport
    // keys.
    done_ = true;
    return payload;
}

// Derives both keys from the final chaining key without changing it, so repeated calls give the
// same pair. The first output protects initiator to responder, so the responder gets the pair
// swapped: one side's send key is the other's receive key.
gocompat::Result<std::pair<Key32, Key32>> Handshake::TransportKeys() const {
    if (!done_) return ErrOrder;
    auto [k1, k2] = hkdf2(ss_.ck, {});
    if (initiator_) return std::pair{k1, k2};
    return std::pair{k2, k1};
}

}  // namespace roamwise::noise
