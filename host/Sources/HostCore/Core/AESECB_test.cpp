/*
 * Checks the crypto helpers against published vectors and their refusals, then the texts of the
 * certificate errors. The cipher is tested in both directions, and the random source also in a
 * process where it cannot work.
 */
#include "HostCore/Core/AESECB.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "HostCore/Core/CertError.h"

namespace tolvane {
namespace {

using common::Bytes;

// The result is dereferenced unchecked, so the text must be valid hex.
Bytes hexBytes(const char* text) {
    return *common::fromHex(text);
}

TEST(AESECB, EnciphersEachBlockOnItsOwn) {
    // FIPS-197 appendix C.1.
    const Bytes key = hexBytes("000102030405060708090a0b0c0d0e0f");
    const Bytes block = hexBytes("00112233445566778899aabbccddeeff");
    EXPECT_EQ(common::hex(AESECB::encrypt(block, key).value()), "69c4e0d86a7b0430d8cdb78070b4c55a");

    // ECB chains nothing from block to block, so the same block twice must give two equal halves,
    // bytes 0 to 15 and 16 to 31. A chaining mode would fail here.
    Bytes twice = block;
    twice.insert(twice.end(), block.begin(), block.end());
    const Bytes sealed = AESECB::encrypt(twice, key).value();
    ASSERT_EQ(sealed.size(), 32u);
    EXPECT_TRUE(std::equal(sealed.begin(), sealed.begin() + 16, sealed.begin() + 16));
    EXPECT_EQ(AESECB::decrypt(sealed, key).value(), twice);
    // Empty data counts as zero whole blocks, and since padding is off nothing is added.
    EXPECT_TRUE(AESECB::encrypt({}, key).value().empty());
    EXPECT_TRUE(AESECB::decrypt({}, key).value().empty());
}

TEST(AESECB, RefusesPartialBlocksAndOtherKeySizes) {
    struct Case {
        const char* name;
        std::size_t data;
        std::size_t key;
    };
    // Each case breaks one rule only: 15 and 17 bytes sit on either side of a block with a good
    // key, while the two key cases carry whole blocks.
    const Case cases[] = {{"15 bytes", 15, 16}, {"17 bytes", 17, 16}, {"32-byte key", 32, 32}, {"no key", 16, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both directions must refuse with the same status, so a caller cannot tell from it which
        // one failed.
        for (bool encrypt : {true, false}) {
            const auto result =
                encrypt ? AESECB::encrypt(Bytes(c.data), Bytes(c.key)) : AESECB::decrypt(Bytes(c.data), Bytes(c.key));
            EXPECT_EQ(result.status(),
                      common::Status::invalidArgument("crypto error: ECB needs 16-byte blocks and key"));
        }
    }
}

TEST(CryptoHelpers, Sha256AndRandomBytes) {
    EXPECT_EQ(common::hex(sha256(common::view("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(randomBytes(0).empty());
    const Bytes a = randomBytes(32);
    const Bytes b = randomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    // Two equal draws of 32 bytes would have a chance of 1 in 2^256, so equality means a broken
    // source.
    EXPECT_NE(a, b);
}

TEST(CryptoHelpersDeathTest, AFailingRandomSourceEndsTheProcess) {
    // The threadsafe style runs the test binary anew for the child. The generator type is thus set
    // there before anything has drawn from it, and this process keeps its working generator for
    // the other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            // A generator that cannot be made: every draw fails.
            RAND_set_DRBG_type(nullptr, "NO-SUCH-DRBG", nullptr, nullptr, nullptr);
            randomBytes(16);
        },
        "secure random source failed");
}

TEST(CertError, Texts) {
    struct Case {
        CertError error;
        CertError::Code code;
        const char* text;
    };
    // Pairs each factory with its code and exact text. The identity status is printed even when it
    // is 0.
    const Case cases[] = {
        {CertError::openssl("bad key"), CertError::Code::openssl, "openssl failed: bad key"},
        {CertError::identity(-25293), CertError::Code::identity, "could not load identity (-25293)"},
        {CertError::identity(0), CertError::Code::identity, "could not load identity (0)"},
        {CertError::crypto("sign"), CertError::Code::crypto, "crypto error: sign"},
        {CertError::pem(), CertError::Code::pem, "could not read PEM"},
        {CertError::der(), CertError::Code::der, "could not parse certificate DER"},
        {CertError::key(), CertError::Code::key, "could not load key"},
    };
    // description() and what() must agree, whichever of them a caller logs.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.description(), c.text);
        EXPECT_STREQ(c.error.what(), c.text);
    }
}

}  // namespace
}  // namespace tolvane
