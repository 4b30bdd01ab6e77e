/*
 * Checks key derivation and sealing in three ways: against properties such as distinct keys per
 * direction, against ReferenceSender, and against byte values fixed in the test. Most sealing
 * tests depend on call order, because each sealed datagram takes the next sequence number and that
 * number appears in the header and the nonce. Where an Opener is used, it gets the same key,
 * prefix and session id as the Sealer, which closes the loop from sealing to opening.
 */
#include "VXLProtocol/Sealer.h"

#include <gtest/gtest.h>

#include <limits>

#include "VXLProtocol/Handshake.h"
#include "VXLProtocol/Opener.h"
#include "VXLProtocol/SessionKeys.h"
#include "VXLProtocol/VXL.h"
#include "VXLProtocol/testing/ReferenceSender.h"
#include "common/Crypto.h"

namespace vxl {
namespace {

constexpr std::uint64_t maxU64 = std::numeric_limits<std::uint64_t>::max();

// Gives repeatable bytes in steps of 3, modulo 256. strided(32, 1) is 1, 4, 7 and so on up to 94,
// so different starts give different secrets and nonces.
Bytes strided(std::size_t n, std::uint8_t start) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(start + 3 * i);
    return b;
}

TEST(SessionKeysTest, DirectionsAndSessionsGetTheirOwnKeys) {
    const Bytes secret = strided(32, 1), cn = strided(32, 2), sn = strided(32, 3);
    const SessionKeys a = SessionKeys::derive(secret, cn, sn, 1);
    const SessionKeys b = SessionKeys::derive(secret, cn, sn, 2);
    EXPECT_NE(a.clientToServer, a.serverToClient);
    EXPECT_NE(a.clientToServer, b.clientToServer);
    EXPECT_NE(a.serverToClient, b.serverToClient);
    // Swapping the nonces swaps the halves of the salt, so the keys must change although the same
    // bytes go in.
    EXPECT_NE(a, SessionKeys::derive(secret, sn, cn, 1));  // nonce order matters
    // The overload that takes raw bytes must agree with the integer one, which holds only if the
    // integer is stored big-endian.
    const Bytes idBE{0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(a, SessionKeys::derive(secret, cn, sn, idBE));
    EXPECT_THROW(SessionKeys::derive(secret, cn, Bytes(31), 1), std::invalid_argument);
}

// Runs a whole handshake so that both sides derive keys from the same secret, nonces and session
// id. hello() has to come first: it draws the client nonce that acceptWelcome() later needs for
// the MAC and the salt.
TEST(SessionKeysTest, MatchTheReferenceSender) {
    const Bytes secret = strided(32, 9);
    testing::ReferenceSender sender(secret);
    const auto hello = Handshake::parseHello(secret, sender.hello());
    ASSERT_TRUE(hello.isAccepted());
    const Bytes sn = strided(32, 50);
    // The first byte is 0x80 and the last 0x01, so reading the id in the wrong byte order would
    // give another value and other keys.
    const std::uint64_t sid = 0x8000000000000001ULL;
    ASSERT_TRUE(sender.acceptWelcome(Handshake::buildWelcome(secret, hello.value().clientNonce, sn, sid,
                                                             Bytes{1, 1, 1, 1}, Bytes{2, 2, 2, 2}, 48000, 1, 1, 480,
                                                             1000, 5000)));
    const SessionKeys keys = SessionKeys::derive(secret, hello.value().clientNonce, sn, sid);
    EXPECT_EQ(Bytes(keys.clientToServer.begin(), keys.clientToServer.end()), sender.clientToServerKey());
    EXPECT_EQ(Bytes(keys.serverToClient.begin(), keys.serverToClient.end()), sender.serverToClientKey());
}

TEST(SealerTest, HeaderLayout) {
    Sealer s(strided(32, 4), Bytes{9, 8, 7, 6}, 1, 1);
    const Bytes hb = s.sealHeartbeat();
    ASSERT_EQ(hb.size(), 60u);
    // magic, version, type 4, flags 0, session id 1 (0x01 at offset 15), sequence 1, then zeros.
    EXPECT_EQ(common::hex(ByteView(hb).first(44)),
              "56584c3101040000" "0000000000000001" "0000000000000001" "0000000000000000"
              "00000000" "00" "00" "0000" "0000" "0000");
    // Offset 5 holds the type. This goodbye takes sequence 2, so the next number is 3, and the
    // audio header below must carry it.
    EXPECT_EQ(s.sealGoodbye()[5], 5);
    EXPECT_EQ(s.nextSequence(), 3u);

    const Bytes pcm(960, 0x55);
    const Bytes audio = s.sealAudio(0x1122334455667788ULL, pcm, true);
    ASSERT_EQ(audio.size(), 1020u);
    // The flags end in 1 because the frame is muted. In the last rows 0xbb80 is 48000 Hz, 0x01e0
    // is 480 frames and 0x03c0 is 960 payload bytes.
    EXPECT_EQ(common::hex(ByteView(audio).first(44)),
              "56584c3101030001" "0000000000000001" "0000000000000003" "1122334455667788"
              "0000bb80" "01" "01" "01e0" "03c0" "0000");
    EXPECT_THROW(s.sealAudio(0, Bytes(959), false), std::invalid_argument);
}

// The library's sealer and the reference sender agree to the byte.
TEST(SealerTest, MatchesTheReferenceSender) {
    const Bytes secret = strided(32, 20);
    testing::ReferenceSender sender(secret);
    const auto hello = Handshake::parseHello(secret, sender.hello());
    ASSERT_TRUE(hello.isAccepted());
    const Bytes sn = strided(32, 60), c2s{1, 2, 3, 4}, s2c{4, 3, 2, 1};
    ASSERT_TRUE(sender.acceptWelcome(Handshake::buildWelcome(secret, hello.value().clientNonce, sn, 99, c2s, s2c,
                                                             48000, 1, 1, 480, 1000, 5000)));
    const SessionKeys keys = SessionKeys::derive(secret, hello.value().clientNonce, sn, 99);
    // Starts at 1 because acceptWelcome() also sets the reference sender's counter to 1. Each pair
    // of calls below advances both counters once, so adding a call on one side alone would break
    // every later comparison.
    Sealer sealer(keys.clientToServer, c2s, 99, 1);
    Bytes pcm(960);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = std::uint8_t(i * 7);
    EXPECT_EQ(sealer.sealAudio(123456, pcm, false), sender.audio(pcm, 123456, false));
    EXPECT_EQ(sealer.sealAudio(123457, pcm, true), sender.audio(pcm, 123457, true));
    EXPECT_EQ(sealer.sealHeartbeat(), sender.heartbeat());
    EXPECT_EQ(sealer.sealGoodbye(), sender.goodbye());
}

// Gives consecutive bytes, so counting(0x20, 32) runs from 0x20 to 0x3f.
Bytes counting(std::uint8_t from, std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(from + i);
    return b;
}

Bytes fromHex(std::string_view text) { return *common::fromHex(text); }

// One session's keys and datagrams fixed to the byte. The expected values were
// computed once outside this code base, with nothing of its crypto wrapper or
// its label constants: the keys with
//   openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:<secret>
//     -kdfopt hexsalt:<client nonce><server nonce>
//     -kdfopt hexinfo:<hex of "VXL1-c2s-v1"><session id, 8 bytes big-endian> HKDF
// (and "VXL1-s2c-v1"), and the datagrams with Go's crypto/aes and crypto/cipher
// (NewGCM, Seal with the 44-byte header as additional data and the nonce
// prefix followed by the sequence, big-endian).
TEST(SealerTest, GoldenSession) {
    // The three ranges do not overlap: 0x00 to 0x1f, 0x20 to 0x3f and 0x40 to 0x5f. Exchanging any
    // two inputs therefore changes the derived keys.
    const Bytes secret = counting(0x00, 32), clientNonce = counting(0x20, 32), serverNonce = counting(0x40, 32);
    const std::uint64_t sessionID = 0x0102030405060708ULL;
    const Bytes c2sPrefix = fromHex("a0a1a2a3"), s2cPrefix = fromHex("b0b1b2b3");

    const SessionKeys keys = SessionKeys::derive(secret, clientNonce, serverNonce, sessionID);
    EXPECT_EQ(common::hex(keys.clientToServer), "6e37167af6f9052f3245b1f2432b5e7d04f5fe694615670fe64797acab3e2992");
    EXPECT_EQ(common::hex(keys.serverToClient), "dc360fdc3caf6f08fb1b3f31525fe759b0d46ba65ec083e3e09b28d2db4aa968");

    // The sender's first audio datagram: capture time 1234567890123 us, not
    // muted, PCM bytes i * 37 + 11.
    Bytes pcm(960);
    // The cast keeps the low 8 bits: i = 6 gives 233, while i = 7 gives 270, stored as 14.
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = std::uint8_t(i * 37 + 11);
    Sealer sender(keys.clientToServer, c2sPrefix, sessionID, 1);
    const Bytes audio = sender.sealAudio(1234567890123ULL, pcm, false);
    ASSERT_EQ(audio.size(), 1020u);
    const ByteView view(audio);
    EXPECT_EQ(common::hex(view.first(44)),
              "56584c3101030000" "0102030405060708" "0000000000000001" "0000011f71fb04cb"
              "0000bb80" "01" "01" "01e0" "03c0" "0000");
    // The first 16 ciphertext bytes are compared directly and all 960 through their SHA-256, which
    // keeps the expected text short. The tag is the last 16 bytes, from offset 1004.
    EXPECT_EQ(common::hex(view.subspan(44, 16)), "23aa2985ae6af6403d3a2e0d07be303e");
    EXPECT_EQ(common::hex(common::crypto::sha256(view.subspan(44, 960))),
              "475031487132da4be719c0e62372358256c8e59dbb2fd62fe7b88c22ef3b008f");
    EXPECT_EQ(common::hex(view.last(16)), "239caa229c83767cc5f12b7ad061558a");

    // The host opens exactly those bytes.
    Opener opener(keys.clientToServer, c2sPrefix, sessionID);
    const auto opened = opener.open(audio);
    ASSERT_TRUE(opened.isAccepted()) << rawValue(*opened.reason());
    EXPECT_EQ(*opened.message(), (OpenedMessage{MessageType::audio, 1, 1234567890123ULL, false, pcm}));

    // The host's first heartbeat, whole.
    Sealer host(keys.serverToClient, s2cPrefix, sessionID, 1);
    const Bytes heartbeat = fromHex(
        "56584c3101040000" "0102030405060708" "0000000000000001" "0000000000000000" "0000000000000000"
        "00000000" "6c2aa70173a6e1a271e6d039fc78d2d6");
    EXPECT_EQ(common::hex(host.sealHeartbeat()), common::hex(heartbeat));
    Opener senderSide(keys.serverToClient, s2cPrefix, sessionID);
    EXPECT_TRUE(senderSide.open(heartbeat).isAccepted());
}

TEST(SealerTest, ExhaustionAtTheLastSequence) {
    // Starting at the maximum makes the very first seal the last one allowed, so the end of the
    // range is reached without counting up to it.
    Sealer s(strided(32, 4), Bytes{1, 2, 3, 4}, 7, maxU64);
    EXPECT_FALSE(s.isExhausted());
    const Bytes last = s.sealHeartbeat();
    EXPECT_EQ(common::loadBE64(&last[16]), maxU64);
    EXPECT_TRUE(s.isExhausted());
    EXPECT_EQ(s.nextSequence(), maxU64);
    // Two rounds show that the refusal lasts. The PCM has the right size, so the exception can
    // only come from the counter and not from the length check.
    for (int i = 0; i < 2; ++i) {
        try {
            s.sealAudio(0, Bytes(960), false);
            FAIL() << "sealed past the last sequence";
        } catch (const Sealer::SealError& e) {
            EXPECT_EQ(e.kind(), Sealer::SealError::Kind::sequenceExhausted);
        }
    }
    EXPECT_THROW(s.sealGoodbye(), Sealer::SealError);
    EXPECT_EQ(s.nextSequence(), maxU64);

    // The last sequence number is valid on the receiving side too: a new opener accepts it as its
    // first datagram.
    Opener o(strided(32, 4), Bytes{1, 2, 3, 4}, 7);
    EXPECT_TRUE(o.open(last).isAccepted());
}

TEST(SealerTest, BrokenPreconditionsThrow) {
    // Each line breaks one rule and keeps the others: a 16-byte key, a 3-byte prefix, then a first
    // sequence of 0.
    EXPECT_THROW(Sealer(Bytes(16), Bytes(4), 1, 1), std::invalid_argument);
    EXPECT_THROW(Sealer(Bytes(32), Bytes(3), 1, 1), std::invalid_argument);
    EXPECT_THROW(Sealer(Bytes(32), Bytes(4), 1, 0), std::invalid_argument);
}

}  // namespace
}  // namespace vxl
