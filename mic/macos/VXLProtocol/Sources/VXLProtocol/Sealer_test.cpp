/*
 * Checks key derivation and datagram sealing in two ways: against header bytes written out by
 * hand, and against a sender that builds the same datagrams separately. The comparison tests first
 * run a handshake, in which the sender's Hello is parsed, a Welcome is built from chosen values
 * and the sender accepts it, and keys are then derived from the same nonces and session id. After
 * that both sides must seal in the same order, because each datagram uses up a sequence number.
 * The remaining tests cover the end of the sequence range and refused constructor arguments.
 */
#include "VXLProtocol/Sealer.h"

#include <gtest/gtest.h>

#include <limits>

#include "VXLProtocol/Handshake.h"
#include "VXLProtocol/Opener.h"
#include "VXLProtocol/SessionKeys.h"
#include "VXLProtocol/VXL.h"
#include "VXLProtocol/testing/ReferenceSender.h"

namespace vxl {
namespace {

constexpr std::uint64_t maxU64 = std::numeric_limits<std::uint64_t>::max();

// Steps by 3 from start, wrapping past 255, so filled(32, 1) is 1, 4, 7 and so on up to 94.
// Different starts give different arrays, which keeps the secret and the two nonces distinct.
Bytes filled(std::size_t n, std::uint8_t start) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(start + 3 * i);
    return b;
}

TEST(SessionKeysTest, DirectionsAndSessionsGetTheirOwnKeys) {
    const Bytes secret = filled(32, 1), cn = filled(32, 2), sn = filled(32, 3);
    const SessionKeys a = SessionKeys::derive(secret, cn, sn, 1);
    const SessionKeys b = SessionKeys::derive(secret, cn, sn, 2);
    EXPECT_NE(a.clientToServer, a.serverToClient);
    EXPECT_NE(a.clientToServer, b.clientToServer);
    EXPECT_NE(a.serverToClient, b.serverToClient);
    EXPECT_NE(a, SessionKeys::derive(secret, sn, cn, 1));  // nonce order matters
    // The overload that takes the session id as bytes must read it big-endian: these eight bytes
    // stand for the integer 1 used for a.
    const Bytes idBE{0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(a, SessionKeys::derive(secret, cn, sn, idBE));
    EXPECT_THROW(SessionKeys::derive(secret, cn, Bytes(31), 1), std::invalid_argument);
}

TEST(SessionKeysTest, MatchTheReferenceSender) {
    const Bytes secret = filled(32, 9);
    testing::ReferenceSender sender(secret);
    const auto hello = Handshake::parseHello(secret, sender.hello());
    ASSERT_TRUE(hello.isAccepted());
    const Bytes sn = filled(32, 50);
    // The top and bottom bytes are both nonzero and differ, so cutting the id to 32 bits or
    // reversing its bytes would change the derived keys.
    const std::uint64_t sid = 0x8000000000000001ULL;
    ASSERT_TRUE(sender.acceptWelcome(Handshake::buildWelcome(secret, hello.value().clientNonce, sn, sid,
                                                             Bytes{1, 1, 1, 1}, Bytes{2, 2, 2, 2}, 48000, 1, 1, 480,
                                                             1000, 5000)));
    const SessionKeys keys = SessionKeys::derive(secret, hello.value().clientNonce, sn, sid);
    EXPECT_EQ(Bytes(keys.clientToServer.begin(), keys.clientToServer.end()), sender.clientToServerKey());
    EXPECT_EQ(Bytes(keys.serverToClient.begin(), keys.serverToClient.end()), sender.serverToClientKey());
}

TEST(SealerTest, HeaderLayout) {
    Sealer s(filled(32, 4), Bytes{9, 8, 7, 6}, 1, 1);
    const Bytes hb = s.sealHeartbeat();
    // A 44-byte header, no payload and 16 bytes after it make 60; the audio datagram below is 44 +
    // 960 + 16 = 1020.
    ASSERT_EQ(hb.size(), 60u);
    // magic, version, type 4, flags 0, session id 1 (0x01 at offset 15), sequence 1, then zeros.
    EXPECT_EQ(common::hex(ByteView(hb).first(44)),
              "56584c3101040000" "0000000000000001" "0000000000000001" "0000000000000000"
              "00000000" "00" "00" "0000" "0000" "0000");
    // This call uses up sequence 2, which is why the next number is 3 and the audio header below
    // carries 3.
    EXPECT_EQ(s.sealGoodbye()[5], 5);
    EXPECT_EQ(s.nextSequence(), 3u);

    const Bytes pcm(960, 0x55);
    const Bytes audio = s.sealAudio(0x1122334455667788ULL, pcm, true);
    ASSERT_EQ(audio.size(), 1020u);
    EXPECT_EQ(common::hex(ByteView(audio).first(44)),
              "56584c3101030001" "0000000000000001" "0000000000000003" "1122334455667788"
              "0000bb80" "01" "01" "01e0" "03c0" "0000");
    EXPECT_THROW(s.sealAudio(0, Bytes(959), false), std::invalid_argument);
}

// The library's sealer and the reference sender agree to the byte.
TEST(SealerTest, MatchesTheReferenceSender) {
    const Bytes secret = filled(32, 20);
    testing::ReferenceSender sender(secret);
    const auto hello = Handshake::parseHello(secret, sender.hello());
    ASSERT_TRUE(hello.isAccepted());
    // The two prefixes differ, so a mix-up of the directions shows as a mismatch.
    const Bytes sn = filled(32, 60), c2s{1, 2, 3, 4}, s2c{4, 3, 2, 1};
    ASSERT_TRUE(sender.acceptWelcome(Handshake::buildWelcome(secret, hello.value().clientNonce, sn, 99, c2s, s2c,
                                                             48000, 1, 1, 480, 1000, 5000)));
    const SessionKeys keys = SessionKeys::derive(secret, hello.value().clientNonce, sn, 99);
    // Starts at 1 because the sender's own counter does; the four pairs below then use sequences 1
    // to 4 on both sides.
    Sealer sealer(keys.clientToServer, c2s, 99, 1);
    Bytes pcm(960);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = std::uint8_t(i * 7);
    EXPECT_EQ(sealer.sealAudio(123456, pcm, false), sender.audio(pcm, 123456, false));
    EXPECT_EQ(sealer.sealAudio(123457, pcm, true), sender.audio(pcm, 123457, true));
    EXPECT_EQ(sealer.sealHeartbeat(), sender.heartbeat());
    EXPECT_EQ(sealer.sealGoodbye(), sender.goodbye());
}

TEST(SealerTest, ExhaustionAtTheLastSequence) {
    Sealer s(filled(32, 4), Bytes{1, 2, 3, 4}, 7, maxU64);
    EXPECT_FALSE(s.isExhausted());
    const Bytes last = s.sealHeartbeat();
    EXPECT_EQ(common::loadBE64(&last[16]), maxU64);
    EXPECT_TRUE(s.isExhausted());
    // The counter stays at the maximum instead of wrapping to 0, so exhaustion has to be tracked
    // apart from it.
    EXPECT_EQ(s.nextSequence(), maxU64);
    // Two rounds show that a refused seal leaves the sealer exhausted.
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

    // The last sequence is still a valid one: an opener with the same key, prefix and session id
    // takes it.
    Opener o(filled(32, 4), Bytes{1, 2, 3, 4}, 7);
    EXPECT_TRUE(o.open(last).isAccepted());
}

TEST(SealerTest, BrokenPreconditionsThrow) {
    // Each line breaks one argument: a 16-byte key, a 3-byte prefix, and a first sequence of 0.
    EXPECT_THROW(Sealer(Bytes(16), Bytes(4), 1, 1), std::invalid_argument);
    EXPECT_THROW(Sealer(Bytes(32), Bytes(3), 1, 1), std::invalid_argument);
    EXPECT_THROW(Sealer(Bytes(32), Bytes(4), 1, 0), std::invalid_argument);
}

}  // namespace
}  // namespace vxl
