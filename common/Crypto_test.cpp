/*
 * Checks the EVP wrappers of common::crypto against published answers, round trips and input they
 * must turn down. The tests keep no state between them; they share two small helpers that build
 * byte strings. Where a standard fixes the output, the result is compared as hex, so that a
 * mismatch prints readable text; where keys are random, two results are compared with each other.
 * A refusal shows as an empty optional or false, and as an exception for an AES-GCM key of the
 * wrong size.
 */
#include "common/Crypto.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace common::crypto {
namespace {

// Dereferences the parsed result without a check, so it is only for literals known to be valid
// hex.
Bytes h(const char* text) { return *fromHex(text); }

TEST(Crypto, DigestsMatchKnownAnswers) {
    // An empty view is a valid message with a digest of its own, not an error.
    EXPECT_EQ(hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex(sha256(view("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RFC 4231 test case 2.
    EXPECT_EQ(hex(hmacSha256(view("Jefe"), view("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // HKDF numbers its 32-byte blocks with one byte, 1 to 255, so 8160 bytes is the most it can
    // give and 8161 must be refused.
    EXPECT_FALSE(hkdfSha256(view("k"), {}, {}, 255 * 32 + 1));
}

// Gives `count` bytes rising by one: counting(0xf0, 10) is f0 to f9. The cast wraps past 0xff;
// counting(0xb0, 80) just reaches it.
Bytes counting(std::uint8_t from, std::size_t count) {
    Bytes b(count);
    for (std::size_t i = 0; i < count; ++i) b[i] = static_cast<std::uint8_t>(from + i);
    return b;
}

TEST(Crypto, HkdfSha256MatchesRfc5869) {
    // RFC 5869 appendix A, test cases 1 to 3 (SHA-256).
    const struct {
        const char* name;
        Bytes ikm, salt, info;
        // 42 bytes take one 32-byte block and 10 bytes of a second, 82 take two blocks and 18
        // bytes of a third, so these lengths also cover cutting the last block.
        std::size_t length;
        const char* okm;
    } cases[] = {
        {"basic", Bytes(22, 0x0b), counting(0x00, 13), counting(0xf0, 10), 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"longer inputs and outputs", counting(0x00, 80), counting(0x60, 80), counting(0xb0, 80), 82,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
         "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"zero-length salt and info", Bytes(22, 0x0b), {}, {}, 42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        const auto okm = hkdfSha256(c.ikm, c.salt, c.info, c.length);
        ASSERT_TRUE(okm) << c.name;
        EXPECT_EQ(hex(*okm), c.okm) << c.name;
    }
}

TEST(Crypto, AesGcm256MatchesPublishedVectors) {
    // The published AES-256 GCM test cases 13 to 16 (McGrew and Viega's GCM
    // paper, as adopted in NIST's validation suite).
    const Bytes key16 = h("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    // The digits in these names are test case numbers, not sizes: key16 has 32 bytes, pt16 has 60
    // and pt15 has 64. pt16 is pt15 without its last four bytes, which leaves a partial block.
    const Bytes pt16 = h("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                         "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
    const Bytes pt15 = h("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                         "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
    const struct {
        const char* name;
        Bytes key, iv, aad, plaintext;
        const char* ciphertext;
        const char* tag;
    } cases[] = {
        {"13: empty", Bytes(32), Bytes(12), {}, {}, "", "530f8afbc74536b9a963b4f1c4cb738b"},
        {"14: one zero block", Bytes(32), Bytes(12), {}, Bytes(16), "cea7403d4d606b6e074ec5d3baf39d18",
         "d0d1c8a799996bf0265b98b5d48ab919"},
        {"15: four blocks", key16, h("cafebabefacedbaddecaf888"), {}, pt15,
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
         "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
         "b094dac5d93471bdec1a502270e3cc6c"},
        {"16: partial block and AAD", key16, h("cafebabefacedbaddecaf888"), h("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
         pt16,
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
         "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
         "76fc6ece0f4e1768cddf8853bb2d551b"},
    };
    for (const auto& c : cases) {
        AesGcm gcm(c.key);
        const Bytes sealed = gcm.seal(c.iv, c.aad, c.plaintext);
        EXPECT_EQ(hex(sealed), std::string(c.ciphertext) + c.tag) << c.name;
        // Opens the published bytes rather than `sealed`, so decryption is checked apart from
        // encryption. An empty optional never equals a plaintext, not even the empty one of case
        // 13.
        EXPECT_EQ(gcm.open(c.iv, c.aad, *fromHex(std::string(c.ciphertext) + c.tag)), c.plaintext) << c.name;
        // The in-place form agrees with the copying one.
        Bytes out(c.plaintext.size());
        // GCM adds no padding: `out` needs just the plaintext's length, and the tag goes to a
        // buffer of its own.
        std::uint8_t tag[AesGcm::tagSize];
        ASSERT_TRUE(gcm.seal(c.iv, c.aad, c.plaintext, out.data(), tag)) << c.name;
        EXPECT_EQ(hex(out) + hex(ByteView(tag, sizeof tag)), hex(sealed)) << c.name;
    }
}

TEST(Crypto, AesGcmKnownAnswerAndTamperDetection) {
    // NIST GCM test case 4 (AES-128, 60-byte plaintext, 20-byte AAD).
    const Bytes key = h("feffe9928665731c6d6a8f9467308308");
    const Bytes iv = h("cafebabefacedbaddecaf888");
    const Bytes aad = h("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    const Bytes pt = h("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
    AesGcm gcm(key);
    const Bytes sealed = gcm.seal(iv, aad, pt);
    EXPECT_EQ(hex(sealed),
              "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091"
              "5bc94fbc3221a5db94fae95ae7121a47");
    EXPECT_EQ(gcm.open(iv, aad, sealed), pt);
    // Sealed is 60 bytes of ciphertext and 16 of tag, so the two flips hit the first ciphertext
    // byte and, at index 75, the last tag byte.
    for (std::size_t i : {std::size_t(0), sealed.size() - 1}) {
        Bytes bad = sealed;
        bad[i] ^= 1;
        EXPECT_FALSE(gcm.open(iv, aad, bad));
    }
    EXPECT_FALSE(gcm.open(iv, {}, sealed)) << "the AAD is authenticated";
    // Fifteen bytes can't even hold a tag, so there is nothing to split off.
    EXPECT_FALSE(gcm.open(iv, aad, ByteView(sealed).first(15)));
    // 24 bytes is a valid AES key size (AES-192), but this class takes only 16 and 32.
    EXPECT_THROW(AesGcm(Bytes(24)), std::invalid_argument);
    AesGcm g256(Bytes(32, 7));
    EXPECT_EQ(g256.open(Bytes(12), {}, g256.seal(Bytes(12), {}, view("x"))), toBytes("x"));
}

TEST(Crypto, AesCbcRoundTripWithPadding) {
    const Bytes key(16, 1), iv(16, 2);
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u}) {
        const Bytes pt(n, 0x5a);
        const Bytes ct = aesCbcEncrypt(key, iv, pt);
        // PKCS#7 adds 1 to 16 bytes, a whole block when the input already fills one: 15 bytes
        // become 16, 16 become 32 and 0 become 16.
        EXPECT_EQ(ct.size(), (n / 16 + 1) * 16);
        EXPECT_EQ(aesCbcDecrypt(key, iv, ct), pt);
    }
    // CBC ciphertext comes in whole 16-byte blocks, so 15 bytes can't be one.
    EXPECT_FALSE(aesCbcDecrypt(key, iv, Bytes(15)));
}

TEST(Crypto, X25519AgreesAndMatchesRfc7748) {
    // RFC 7748 section 6.1.
    const Bytes alicePriv = h("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const Bytes bobPub = h("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    auto alicePub = x25519PublicKey(alicePriv);
    ASSERT_TRUE(alicePub);
    EXPECT_EQ(hex(*alicePub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    auto shared = x25519(alicePriv, bobPub);
    ASSERT_TRUE(shared);
    EXPECT_EQ(hex(*shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    // These keys differ on each run, so there is no fixed answer; both sides must reach the same
    // secret.
    auto a = x25519Generate(), b = x25519Generate();
    EXPECT_EQ(x25519(a.privateKey, b.publicKey), x25519(b.privateKey, a.publicKey));
    EXPECT_FALSE(x25519(a.privateKey, Bytes(32, 0))) << "a low-order point gives an all-zero secret";
    EXPECT_FALSE(x25519(a.privateKey, Bytes(31)));
}

TEST(Crypto, Ed25519SignsAndVerifies) {
    // RFC 8032 test 1.
    const Bytes seed = h("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    auto kp = ed25519FromSeed(seed);
    ASSERT_TRUE(kp);
    EXPECT_EQ(hex(kp->publicKey), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const Bytes sig = ed25519Sign(seed, {});
    // Ed25519 signatures are deterministic, so the same seed and message give these exact bytes
    // each time.
    EXPECT_EQ(hex(sig),
              "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    EXPECT_TRUE(ed25519Verify(kp->publicKey, {}, sig));
    Bytes bad = sig;
    bad[0] ^= 1;
    EXPECT_FALSE(ed25519Verify(kp->publicKey, {}, bad));
    EXPECT_FALSE(ed25519Verify(kp->publicKey, view("x"), sig));
    EXPECT_FALSE(ed25519Verify(Bytes(31), {}, sig));
}

TEST(Crypto, RandomAndConstantTimeCompare) {
    const Bytes a = randomBytes(32), b = randomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(constantTimeEqual(a, a));
    EXPECT_FALSE(constantTimeEqual(a, b));
    // The first 31 bytes match; the length alone makes the two unequal.
    EXPECT_FALSE(constantTimeEqual(a, ByteView(a).first(31)));
    EXPECT_TRUE(constantTimeEqual({}, {}));
}

TEST(Crypto, WipeLeavesNoKeyBytes) {
    std::array<std::uint8_t, 32> key;
    key.fill(0xA5);
    // Copies the key while it still holds 0xA5, so the optional has storage of its own that wiping
    // `key` doesn't touch.
    std::optional<std::array<std::uint8_t, 32>> held = key;
    Bytes bytes(48, 0x5A);
    std::optional<Bytes> none;
    wipe(key);
    wipe(held);
    wipe(bytes);
    // An empty optional holds nothing to wipe, and the call must leave it alone rather than
    // dereference it.
    wipe(none);
    EXPECT_EQ(key, (std::array<std::uint8_t, 32>{}));
    EXPECT_EQ(*held, (std::array<std::uint8_t, 32>{}));
    // Wiping zeroes the contents and keeps the size at 48.
    EXPECT_EQ(bytes, Bytes(48, 0));
    {
        Bytes scoped(16, 0x11);
        const std::uint8_t* data = scoped.data();
        {
            // The guard dies at the end of the inner block while `scoped` still lives, so the
            // memory behind `data` can still be read below.
            WipeOnExit guard(scoped);
        }
        EXPECT_EQ(std::count(data, data + 16, 0), 16);
    }
}

}  // namespace
}  // namespace common::crypto
