#pragma once
// The Noise KK handshake (Noise_KK_25519_AESGCM_SHA256) between two agents
// that know each other's static X25519 key. The laptop is the initiator:
//   initiator: Handshake(true, ...), WriteMessage1, ReadMessage2, TransportKeys
//   responder: Handshake(false, ...), ReadMessage1, WriteMessage2, TransportKeys
// A Handshake serves one exchange and is not safe for concurrent use.

#include <optional>
#include <string_view>
#include <utility>

#include "roamwise/internal/noise/keypair.h"

namespace roamwise::noise {

constexpr std::string_view ProtocolName = "Noise_KK_25519_AESGCM_SHA256";

// "noise: handshake message did not verify": a message shorter than 48
// bytes or one whose payload tag does not verify.
extern const gocompat::Error ErrHandshake;
// A message written or read out of the calling order.
extern const gocompat::Error ErrOrder;

// The chaining key, handshake hash and cipher state of a handshake.
struct symmetricState {
    Key32 ck{};
    Key32 h{};
    std::optional<Key32> k;  // empty until the first key mixing
    std::uint64_t n = 0;
};

class Handshake {
public:
    // The symmetric state starts from the protocol name, mixes in the
    // prologue and both static public keys (the initiator's first).
    Handshake(bool initiator, common::ByteView prologue, const Keypair& localStatic, const Key32& remoteStatic);
    // Wipes the chaining key, the cipher key and the private keys it holds.
    ~Handshake();
    Handshake(const Handshake&) = default;
    Handshake& operator=(const Handshake&) = default;

    // Message 1: the initiator's ephemeral key, then the sealed payload.
    gocompat::Result<common::Bytes> WriteMessage1(common::ByteView payload);
    gocompat::Result<common::Bytes> ReadMessage1(common::ByteView message);
    // Message 2: the responder's ephemeral key, then the sealed payload.
    gocompat::Result<common::Bytes> WriteMessage2(common::ByteView payload);
    // On failure the handshake is left exactly as before the call, so a
    // genuine message 2 arriving later still completes it.
    gocompat::Result<common::Bytes> ReadMessage2(common::ByteView message);

    // (send key, receive key) once message 2 has been written or read;
    // ErrOrder before that.
    gocompat::Result<std::pair<Key32, Key32>> TransportKeys() const;

    bool initiator() const { return initiator_; }
    // The handshake hash, which both sides share after message 2.
    const Key32& HandshakeHash() const { return ss_.h; }

    // Test vectors only: the ephemeral key pair the next written message
    // uses instead of a fresh one.
    void UseEphemeralForTesting(const Keypair& e) { presetEphemeral_ = e; }

private:
    void mixHash(common::ByteView data);
    void mixKey(common::ByteView input);
    common::Bytes encryptAndHash(common::ByteView plaintext);
    gocompat::Result<common::Bytes> decryptAndHash(common::ByteView ciphertext);
    gocompat::Error newEphemeral();

    bool initiator_;
    symmetricState ss_;
    Keypair s_;
    Key32 rs_;
    std::optional<Keypair> e_;
    std::optional<Key32> re_;
    std::optional<Keypair> presetEphemeral_;
    bool done_ = false;
};

// The two 32-byte outputs of the handshake's HKDF: HMAC-SHA256 under the
// chaining key, expanded with the bytes 0x01 and 0x02.
std::pair<Key32, Key32> hkdf2(const Key32& ck, common::ByteView input);

}  // namespace roamwise::noise
