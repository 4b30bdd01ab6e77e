/*
 * Checks the handshake against a conformance vector and then against damage, wrong lengths,
 * mismatched peers and calls out of order. The vector fixes the ephemeral keys, which makes the
 * messages reproducible byte for byte; other tests use generated keys and compare the two sides
 * with each other. Several tests depend on what a failed call leaves behind: a failed ReadMessage2
 * must leave the initiator usable, while each damaged message 1 goes to a new responder. The last
 * test covers the keyed hash and the cipher wrapper on their own.
 */
#include "roamwise/internal/noise/handshake.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/testing/TempDir.h"
#include "roamwise/internal/gocompat/json.h"

namespace roamwise::noise {
namespace {

using common::Bytes;

// Bad hex records a failure and yields empty bytes rather than stopping, because the fatal ASSERT
// macros cannot be used in a function that returns a value.
Bytes hexBytes(const std::string& s) {
    auto b = common::fromHex(s);
    EXPECT_TRUE(b.has_value()) << s;
    return b.value_or(Bytes{});
}

// Expects the hex of a 32-byte key: no more than 32 bytes fit, and a shorter input would leave
// zeros at the end.
Key32 key(const std::string& hex) {
    Key32 k{};
    const Bytes b = hexBytes(hex);
    std::copy(b.begin(), b.end(), k.begin());
    return k;
}

// The published conformance vector for this exact protocol.
struct Vector {
    Bytes prologue;
    // The ephemeral pairs are part of the vector because fresh ones would change every byte of
    // both messages.
    Keypair initStatic, initEphemeral, respStatic, respEphemeral;
    Bytes payload1, message1, payload2, message2, handshakeHash;
};

Vector loadVector() {
    // Located from the source directory, so the test does not depend on the directory it is run
    // from.
    std::ifstream in(common::testing::sourceDir() / "roamwise/internal/noise/testdata/Noise_KK_25519_AESGCM_SHA256.json");
    std::stringstream text;
    text << in.rdbuf();
    auto doc = gocompat::json::Parse(text.str());
    EXPECT_TRUE(doc.ok()) << doc.err.text();
    // Refers into doc, which therefore has to live until the function returns.
    const auto& v = doc.value.find("vectors")->items().at(0);
    auto str = [&](const char* k) { return v.find(k)->text(); };
    EXPECT_EQ(str("protocol_name"), ProtocolName);
    Vector out;
    out.prologue = hexBytes(str("init_prologue"));
    // Only one prologue is kept for both sides, so the vector's two values have to be equal.
    EXPECT_EQ(hexBytes(str("resp_prologue")), out.prologue);
    // The file gives private keys; the public halves are derived here and checked below against
    // the remote keys it lists.
    out.initStatic = KeypairFromPrivate(hexBytes(str("init_static"))).value;
    out.initEphemeral = KeypairFromPrivate(hexBytes(str("init_ephemeral"))).value;
    out.respStatic = KeypairFromPrivate(hexBytes(str("resp_static"))).value;
    out.respEphemeral = KeypairFromPrivate(hexBytes(str("resp_ephemeral"))).value;
    // Each side's idea of the other's static key matches the derived one.
    EXPECT_EQ(key(str("init_remote_static")), out.respStatic.Public);
    EXPECT_EQ(key(str("resp_remote_static")), out.initStatic.Public);
    // Entry 0 is the initiator's message and entry 1 the responder's; the vector's "ciphertext" is
    // the whole message, ephemeral key included.
    const auto& messages = v.find("messages")->items();
    out.payload1 = hexBytes(messages.at(0).find("payload")->text());
    out.message1 = hexBytes(messages.at(0).find("ciphertext")->text());
    out.payload2 = hexBytes(messages.at(1).find("payload")->text());
    out.message2 = hexBytes(messages.at(1).find("ciphertext")->text());
    out.handshakeHash = hexBytes(str("handshake_hash"));
    return out;
}

struct Pair {
    Handshake initiator, responder;
};

// Builds two sides that each hold the other's static public key. The preset ephemeral keys are
// used up by the first message each side writes, so every exchange needs a new pair.
Pair vectorPair(const Vector& v) {
    Pair p{Handshake(true, v.prologue, v.initStatic, v.respStatic.Public),
           Handshake(false, v.prologue, v.respStatic, v.initStatic.Public)};
    p.initiator.UseEphemeralForTesting(v.initEphemeral);
    p.responder.UseEphemeralForTesting(v.respEphemeral);
    return p;
}

TEST(Handshake, ReproducesTheConformanceVector) {
    const Vector v = loadVector();
    auto [ini, resp] = vectorPair(v);

    auto m1 = ini.WriteMessage1(v.payload1);
    ASSERT_TRUE(m1.ok());
    // Compared as hex so that a mismatch prints readably.
    EXPECT_EQ(common::hex(m1.value), common::hex(v.message1));
    auto p1 = resp.ReadMessage1(m1.value);
    ASSERT_TRUE(p1.ok()) << p1.err.text();
    EXPECT_EQ(p1.value, v.payload1);

    auto m2 = resp.WriteMessage2(v.payload2);
    ASSERT_TRUE(m2.ok());
    EXPECT_EQ(common::hex(m2.value), common::hex(v.message2));
    auto p2 = ini.ReadMessage2(m2.value);
    ASSERT_TRUE(p2.ok()) << p2.err.text();
    EXPECT_EQ(p2.value, v.payload2);

    // The hash covers the prologue, the static keys and both messages, so equality with the vector
    // checks every mixing step at once.
    EXPECT_EQ(common::hex(ini.HandshakeHash()), common::hex(v.handshakeHash));
    EXPECT_EQ(common::hex(resp.HandshakeHash()), common::hex(v.handshakeHash));

    const auto [iSend, iRecv] = ini.TransportKeys().value;
    const auto [rSend, rRecv] = resp.TransportKeys().value;
    // The keys must cross over: what one side sends with, the other receives with.
    EXPECT_EQ(iSend, rRecv);
    EXPECT_EQ(iRecv, rSend);
    // The two directions must not share a key, since both could then use the same nonce under it.
    EXPECT_NE(iSend, iRecv);
}

TEST(Handshake, AnyFlippedBitOfMessage1Fails) {
    const Vector v = loadVector();
    // Walks through every bit of the message; bit 9, for example, is byte 1 with mask 0x02. Bit
    // 255 is a special case: X25519 ignores the top bit of a public key, so the shared secrets
    // stay the same and it is the hash over the raw key bytes that makes the tag fail.
    for (std::size_t bit = 0; bit < v.message1.size() * 8; ++bit) {
        Bytes m = v.message1;
        m[bit / 8] ^= std::uint8_t(1u << (bit % 8));
        // A new responder for each bit, because a read sets re_ and a second one on the same
        // object would return ErrOrder instead of ErrHandshake.
        Handshake resp(false, v.prologue, v.respStatic, v.initStatic.Public);
        auto r = resp.ReadMessage1(m);
        ASSERT_EQ(r.err, ErrHandshake) << "bit " << bit << ": " << r.err.text();
    }
}

TEST(Handshake, AnyFlippedBitOfMessage2FailsAndTheGenuineOneStillCompletes) {
    const Vector v = loadVector();
    // One initiator is kept for the whole loop on purpose: if a single failed read left a trace in
    // its state, the genuine message at the end would no longer verify.
    auto [ini, resp] = vectorPair(v);
    ASSERT_TRUE(resp.ReadMessage1(ini.WriteMessage1(v.payload1).value).ok());
    auto m2 = resp.WriteMessage2(v.payload2);
    ASSERT_TRUE(m2.ok());
    for (std::size_t bit = 0; bit < m2.value.size() * 8; ++bit) {
        Bytes m = m2.value;
        m[bit / 8] ^= std::uint8_t(1u << (bit % 8));
        auto r = ini.ReadMessage2(m);
        // A flip in the first 32 bytes alters the ephemeral key and the hash, a later one the
        // ciphertext or tag; all of them must surface as the same error.
        ASSERT_EQ(r.err, ErrHandshake) << "bit " << bit << ": " << r.err.text();
    }
    // Every forged message left the initiator as it was.
    auto p2 = ini.ReadMessage2(m2.value);
    ASSERT_TRUE(p2.ok()) << p2.err.text();
    // Matching the vector's hash shows that none of the rejected messages stayed in the
    // transcript.
    EXPECT_EQ(common::hex(ini.HandshakeHash()), common::hex(v.handshakeHash));
    EXPECT_EQ(ini.TransportKeys().value.first, resp.TransportKeys().value.second);
}

TEST(Handshake, MessageLengthLimits) {
    const Vector v = loadVector();
    // A 48-byte message (empty payload) is read by both sides.
    auto [ini, resp] = vectorPair(v);
    auto m1 = ini.WriteMessage1({});
    // 32 bytes of ephemeral key, no ciphertext for the empty payload, and a 16-byte tag.
    ASSERT_EQ(m1.value.size(), 48u);
    ASSERT_TRUE(resp.ReadMessage1(m1.value).ok());
    auto m2 = resp.WriteMessage2({});
    ASSERT_EQ(m2.value.size(), 48u);
    ASSERT_TRUE(ini.ReadMessage2(m2.value).ok());

    // 47 bytes are refused.
    Handshake r2(false, v.prologue, v.respStatic, v.initStatic.Public);
    // Dropping the last byte leaves 47, one under the minimum, so the read is refused before any
    // key is used.
    EXPECT_EQ(r2.ReadMessage1(Bytes(m1.value.begin(), m1.value.end() - 1)).err, ErrHandshake);
    // The first pair has finished its exchange and would answer ErrOrder, so a new one is needed.
    auto [i3, r3] = vectorPair(v);
    ASSERT_TRUE(r3.ReadMessage1(i3.WriteMessage1({}).value).ok());
    auto good = r3.WriteMessage2({}).value;
    EXPECT_EQ(i3.ReadMessage2(Bytes(good.begin(), good.end() - 1)).err, ErrHandshake);
    // The refused short message must not have used up the initiator's one chance to read message
    // 2.
    EXPECT_TRUE(i3.ReadMessage2(good).ok());
}

TEST(Handshake, FreshKeysAndMismatches) {
    const Keypair laptop = GenerateKeypair().value, mac = GenerateKeypair().value, other = GenerateKeypair().value;
    const Bytes prologue = common::toBytes("prologue");
    // Runs one exchange with a chosen view on the responder's side: the static key it takes for
    // the laptop's, and its prologue. Returns the responder's error from message 1, or no error
    // and the initiator's transport keys.
    auto run = [&](const Keypair& macBelievesLaptop, const Bytes& macPrologue) {
        Handshake ini(true, prologue, laptop, mac.Public), resp(false, macPrologue, mac, macBelievesLaptop.Public);
        auto m1 = ini.WriteMessage1(common::toBytes("\x00\x00\x00\x07"));
        auto p1 = resp.ReadMessage1(m1.value);
        // With a mismatch the first read already fails, so the exchange ends here and the key pair
        // stays zeroed.
        if (!p1.ok()) return std::pair<gocompat::Error, std::pair<Key32, Key32>>{p1.err, {}};
        auto p2 = ini.ReadMessage2(resp.WriteMessage2({}).value);
        EXPECT_TRUE(p2.ok());
        EXPECT_EQ(ini.TransportKeys().value.first, resp.TransportKeys().value.second);
        return std::pair<gocompat::Error, std::pair<Key32, Key32>>{{}, ini.TransportKeys().value};
    };
    const auto a = run(laptop, prologue), b = run(laptop, prologue);
    ASSERT_FALSE(a.first);
    ASSERT_FALSE(b.first);
    // Static keys and prologue are the same in both runs, so the difference can come only from the
    // ephemeral keys.
    EXPECT_NE(a.second.first, b.second.first);  // fresh ephemeral keys
    EXPECT_EQ(run(other, prologue).first, ErrHandshake);  // wrong pinned key
    // The prologues differ in their last letter. All shared secrets still agree, but the
    // transcript hash used as associated data does not, so the tag fails.
    EXPECT_EQ(run(laptop, common::toBytes("prologuf")).first, ErrHandshake);
}

TEST(Handshake, OutOfOrderAndBadKeys) {
    const Keypair a = GenerateKeypair().value, b = GenerateKeypair().value;
    Handshake resp(false, {}, a, b.Public);
    // Refused because of the role: a responder does not write message 1.
    EXPECT_EQ(resp.WriteMessage1({}).err, ErrOrder);
    // The right role, but no message 1 has been read yet, so there is no remote ephemeral key to
    // work with.
    EXPECT_EQ(resp.WriteMessage2({}).err, ErrOrder);
    Handshake ini(true, {}, a, b.Public);
    // 52 bytes would pass the length check; the order check comes first and answers because no
    // message 1 was written.
    EXPECT_EQ(ini.ReadMessage2(Bytes(52)).err, ErrOrder);
    // A low-order ephemeral key from the other side is the X25519 layer's error.
    Handshake r2(false, {}, b, a.Public);
    // Long enough to pass the 48-byte minimum, so the call gets as far as dh, whose error is
    // handed on unchanged instead of becoming ErrHandshake.
    auto r = r2.ReadMessage1(Bytes(52, 0));
    EXPECT_EQ(r.err.text(), "crypto/ecdh: bad X25519 remote ECDH input: low order point");

    // One byte short here and one byte too long on the next line: key lengths must match exactly.
    EXPECT_EQ(KeypairFromPrivate(Bytes(31)).err.text(), "crypto/ecdh: invalid private key size");
    EXPECT_EQ(dh(a.Private, Bytes(33)).err.text(), "crypto/ecdh: invalid public key");
    // Both sides get the same secret from opposite halves, which is what lets the reader repeat
    // the writer's key mixing.
    EXPECT_EQ(dh(a.Private, b.Public).value, dh(b.Private, a.Public).value);
}

TEST(Handshake, TransportKeysOnlyOnceDone) {
    const Keypair laptop = GenerateKeypair().value, mac = GenerateKeypair().value;
    Handshake ini(true, {}, laptop, mac.Public), resp(false, {}, mac, laptop.Public);
    // Before any message, and half way: no keys from the chaining key of an
    // unfinished exchange.
    EXPECT_EQ(ini.TransportKeys().err, ErrOrder);
    EXPECT_EQ(resp.TransportKeys().err, ErrOrder);
    auto m1 = ini.WriteMessage1({});
    ASSERT_TRUE(m1.ok());
    // The chaining key already has two secrets mixed in at this point, but done_ is still false.
    EXPECT_EQ(ini.TransportKeys().err, ErrOrder);
    ASSERT_TRUE(resp.ReadMessage1(m1.value).ok());
    EXPECT_EQ(resp.TransportKeys().err, ErrOrder);
    // A forged message 2 leaves the initiator unfinished.
    auto m2 = resp.WriteMessage2({});
    ASSERT_TRUE(m2.ok());
    Bytes forged = m2.value;
    // The last byte belongs to the tag, so the ephemeral key is intact and the failure comes from
    // the final step, after all mixing was done.
    forged.back() ^= 1;
    EXPECT_EQ(ini.ReadMessage2(forged).err, ErrHandshake);
    // Checks that the rejected message did not set done_; the genuine one on the next line still
    // completes the exchange.
    EXPECT_EQ(ini.TransportKeys().err, ErrOrder);
    ASSERT_TRUE(ini.ReadMessage2(m2.value).ok());
    const auto i = ini.TransportKeys(), r = resp.TransportKeys();
    ASSERT_TRUE(i.ok());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(i.value.first, r.value.second);
    EXPECT_EQ(i.value.second, r.value.first);
}

TEST(Primitives, HmacPartsAndAead) {
    const Bytes key = common::toBytes("k");
    // Hashing the parts one after another must equal hashing their concatenation; hkdf2 relies on
    // this for its second output.
    EXPECT_EQ(hmacSHA256(key, {common::toBytes("ab"), common::toBytes("c")}),
              common::crypto::hmacSha256(key, common::toBytes("abc")));
    // AES itself allows 16-byte keys, but this wrapper refuses them.
    EXPECT_EQ(NewAEAD(Bytes(16)).err.text(), "crypto/aes: invalid key size 16");
    auto aead = NewAEAD(Bytes(32, 7));
    ASSERT_TRUE(aead.ok());
    const Bytes nonce(12, 1), ad = common::toBytes("ad");
    const Bytes sealed = aead.value->Seal(nonce, common::toBytes("hello"), ad);
    // The ciphertext is as long as the plaintext, here 5 bytes, plus a fixed overhead.
    EXPECT_EQ(sealed.size(), 5 + AEAD::Overhead);
    EXPECT_EQ(aead.value->Open(nonce, sealed, ad), common::toBytes("hello"));
    // Associated data that differs in one letter must make opening fail, though key, nonce and
    // ciphertext are right.
    EXPECT_FALSE(aead.value->Open(nonce, sealed, common::toBytes("ae")));
    // A nonce one byte short of 12 gives an empty result, the same as a failed tag.
    EXPECT_FALSE(aead.value->Open(Bytes(11), sealed, ad));
}

}  // namespace
}  // namespace roamwise::noise
