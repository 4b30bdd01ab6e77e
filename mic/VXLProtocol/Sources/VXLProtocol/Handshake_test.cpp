/*
 * Pins the handshake messages byte by byte and checks which RejectReason each kind of damage
 * gives. Datagrams come from the real builders, are altered in a copy, and go back through the
 * parsers; resign() gives an altered datagram a valid MAC so that checks behind the MAC can be
 * reached. MACs are recomputed with the HMAC function directly rather than through the builders,
 * and ReferenceSender serves as a second implementation of the laptop's side.
 */
#include "VXLProtocol/Handshake.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "VXLProtocol/VXL.h"
#include "VXLProtocol/testing/ReferenceSender.h"
#include "common/Crypto.h"

namespace vxl {
namespace {

namespace crypto = common::crypto;

// Makes n consecutive byte values, so a shifted or swapped field shows up: filled(32, 0x10) runs
// from 0x10 to 0x2F.
Bytes filled(std::size_t n, std::uint8_t start) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(start + i);
    return b;
}

// Writes a fresh MAC over bytes [0, macOffset) (plus `extra`) at macOffset.
void resign(Bytes& d, const Bytes& secret, std::size_t macOffset, const Bytes& extra = {}) {
    // The input ends at macOffset, so the old MAC does not feed into the new one. For a Welcome,
    // `extra` must be the client nonce, or the result will not verify.
    Bytes input(d.begin(), d.begin() + macOffset);
    common::append(input, extra);
    const auto mac = crypto::hmacSha256(secret, input);
    std::copy(mac.begin(), mac.end(), d.begin() + macOffset);
}

// Supplies fixed inputs and a valid Hello and Welcome. The secrets and nonces start at different
// values, so mixing them up changes the bytes; otherSecret differs from secret at every position.
class HandshakeTest : public ::testing::Test {
protected:
    Bytes secret = filled(32, 0x10);
    Bytes otherSecret = filled(32, 0x11);
    Bytes clientNonce = filled(32, 0x40);
    Bytes clientID = filled(16, 0xA0);
    Bytes serverNonce = filled(32, 0x70);
    Bytes c2s{1, 2, 3, 4};
    Bytes s2c{5, 6, 7, 8};

    Bytes hello() { return Handshake::buildHello(secret, clientNonce, clientID, 48000, 1, 1, 480, 0); }
    Bytes welcome(std::uint64_t sessionID = 0x0102030405060708ULL) {
        return Handshake::buildWelcome(secret, clientNonce, serverNonce, sessionID, c2s, s2c, 48000, 1, 1, 480, 1000,
                                       5000);
    }
};

TEST_F(HandshakeTest, HelloLayoutAndRoundTrip) {
    const Bytes d = Handshake::buildHello(secret, clientNonce, clientID, 48000, 1, 1, 480, 0x0203);
    ASSERT_EQ(d.size(), 100u);
    // Four magic bytes, version 01, type 01, then two zero flag bytes.
    EXPECT_EQ(common::hex(ByteView(d).first(8)), "56584c3101010000");
    EXPECT_EQ(Bytes(d.begin() + 8, d.begin() + 40), clientNonce);
    EXPECT_EQ(Bytes(d.begin() + 40, d.begin() + 56), clientID);
    // 48000 is 0000bb80, codec and channels are 01 each, 480 is 01e0, the capabilities are 0203
    // and the reserved field is 0000.
    EXPECT_EQ(common::hex(ByteView(d).subspan(56, 12)), "0000bb80010101e002030000");
    const auto mac = crypto::hmacSha256(secret, ByteView(d).first(68));
    EXPECT_EQ(Bytes(d.begin() + 68, d.end()), Bytes(mac.begin(), mac.end()));

    const auto parsed = Handshake::parseHello(secret, d);
    ASSERT_TRUE(parsed.isAccepted());
    const HelloMessage& m = parsed.value();
    EXPECT_EQ(Bytes(m.clientNonce.begin(), m.clientNonce.end()), clientNonce);
    EXPECT_EQ(Bytes(m.clientID.begin(), m.clientID.end()), clientID);
    EXPECT_EQ(m.sampleRate, 48000u);
    EXPECT_EQ(m.codecID, 1);
    EXPECT_EQ(m.channels, 1);
    EXPECT_EQ(m.frameCount, 480);
    EXPECT_EQ(m.capabilityFlags, 0x0203);
    EXPECT_EQ(m.reserved, 0);
}

TEST_F(HandshakeTest, ReferenceSenderHelloParses) {
    testing::ReferenceSender sender(secret, clientID);
    // Values other than the fixture's 48000, 1, 1 and 480, so a parser returning fixed values
    // would fail.
    const auto parsed = Handshake::parseHello(secret, sender.hello(44100, 2, 2, 441, 0));
    ASSERT_TRUE(parsed.isAccepted());
    EXPECT_EQ(Bytes(parsed.value().clientNonce.begin(), parsed.value().clientNonce.end()), sender.clientNonce());
    EXPECT_EQ(parsed.value().sampleRate, 44100u);
    EXPECT_EQ(parsed.value().codecID, 2);
    EXPECT_EQ(parsed.value().channels, 2);
    EXPECT_EQ(parsed.value().frameCount, 441);
}

// Checks the order of refusals as well as the reasons. The 1201 and 7 zero bytes also have a wrong
// magic, yet the size is reported, because it is checked first. The flags cases come in pairs:
// without a new MAC the result is badMac, and with one the parser gets as far as badFormat.
TEST_F(HandshakeTest, HelloRefusals) {
    struct Case {
        const char* name;
        std::function<Bytes(Bytes)> mutate;
        RejectReason expected;
    };
    // The lambdas capture this local copy, as a fixture member cannot be captured by name.
    const Bytes s = secret;
    const std::vector<Case> cases = {
        {"1201 bytes", [](Bytes d) { d.resize(1201); return d; }, RejectReason::tooLong},
        {"1201 zero bytes", [](Bytes) { return Bytes(1201, 0); }, RejectReason::tooLong},
        {"7 bytes", [](Bytes d) { d.resize(7); return d; }, RejectReason::tooShort},
        {"7 zero bytes", [](Bytes) { return Bytes(7, 0); }, RejectReason::tooShort},
        {"bad magic", [](Bytes d) { d[3] = '2'; return d; }, RejectReason::badMagic},
        {"version 2", [](Bytes d) { d[4] = 2; return d; }, RejectReason::badVersion},
        {"type welcome", [](Bytes d) { d[5] = 2; return d; }, RejectReason::badType},
        {"type 0", [](Bytes d) { d[5] = 0; return d; }, RejectReason::badType},
        {"99 bytes", [](Bytes d) { d.resize(99); return d; }, RejectReason::tooShort},
        {"101 bytes", [](Bytes d) { d.push_back(0); return d; }, RejectReason::badLength},
        {"one MAC byte changed", [](Bytes d) { d[99] ^= 1; return d; }, RejectReason::badMac},
        {"body changed", [](Bytes d) { d[60] = 2; return d; }, RejectReason::badMac},
        {"flags 1, MAC forged", [](Bytes d) { d[7] = 1; return d; }, RejectReason::badMac},
        {"flags 1, MAC valid", [s](Bytes d) { d[7] = 1; resign(d, s, 68); return d; }, RejectReason::badFormat},
        {"flags 0x8000, MAC valid", [s](Bytes d) { d[6] = 0x80; resign(d, s, 68); return d; },
         RejectReason::badFormat},
    };
    for (const auto& c : cases) {
        // Each case alters a newly built Hello, so no change carries over to the next.
        const auto r = Handshake::parseHello(secret, c.mutate(hello()));
        EXPECT_EQ(r.reason(), c.expected) << c.name;
    }
    EXPECT_EQ(Handshake::parseHello(otherSecret, hello()).reason(), RejectReason::badMac);
    // Hello and Welcome are both 100 bytes long, so the type byte is what tells them apart.
    EXPECT_EQ(Handshake::parseHello(secret, welcome()).reason(), RejectReason::badType);
}

TEST_F(HandshakeTest, HelloFieldsAreReturnedUnjudged) {
    Bytes d = Handshake::buildHello(secret, clientNonce, clientID, 8000, 9, 7, 1, 0xFFFF);
    // The builder has no argument for the reserved field, so it is written by hand and the MAC
    // renewed.
    d[66] = 0xAB;
    d[67] = 0xCD;
    resign(d, secret, 68);
    const auto r = Handshake::parseHello(secret, d);
    ASSERT_TRUE(r.isAccepted());
    EXPECT_EQ(r.value().capabilityFlags, 0xFFFF);
    EXPECT_EQ(r.value().reserved, 0xABCD);
    EXPECT_EQ(r.value().sampleRate, 8000u);
}

TEST_F(HandshakeTest, WelcomeLayoutAndRoundTrip) {
    const Bytes d = welcome();
    ASSERT_EQ(d.size(), 100u);
    EXPECT_EQ(common::hex(ByteView(d).first(8)), "56584c3101020000");
    EXPECT_EQ(Bytes(d.begin() + 8, d.begin() + 40), serverNonce);
    // In order: the session id, the two prefixes, 48000 as 0000bb80, codec 01, channels 01, 480 as
    // 01e0, 1000 as 03e8 and 5000 as 1388.
    EXPECT_EQ(common::hex(ByteView(d).subspan(40, 28)), "0102030405060708010203040506070800" "00bb80010101e003e81388");
    Bytes input(d.begin(), d.begin() + 68);
    // Joins the 68 covered bytes and the client nonce in the order the MAC expects.
    common::append(input, clientNonce);
    const auto mac = crypto::hmacSha256(secret, input);
    EXPECT_EQ(Bytes(d.begin() + 68, d.end()), Bytes(mac.begin(), mac.end()));

    const auto r = Handshake::parseWelcome(secret, clientNonce, d);
    ASSERT_TRUE(r.isAccepted());
    WelcomeMessage expected;
    std::copy(serverNonce.begin(), serverNonce.end(), expected.serverNonce.begin());
    expected.sessionID = 0x0102030405060708ULL;
    expected.c2sNoncePrefix = {1, 2, 3, 4};
    expected.s2cNoncePrefix = {5, 6, 7, 8};
    expected.sampleRate = 48000;
    expected.codecID = 1;
    expected.channels = 1;
    expected.frameCount = 480;
    expected.heartbeatIntervalMs = 1000;
    expected.sessionTimeoutMs = 5000;
    EXPECT_EQ(r.value(), expected);
}

TEST_F(HandshakeTest, WelcomeRefusals) {
    // The Welcome holds no copy of the client nonce, so expecting the wrong one can only show as
    // badMac.
    EXPECT_EQ(Handshake::parseWelcome(secret, filled(32, 0x41), welcome()).reason(), RejectReason::badMac);
    EXPECT_EQ(Handshake::parseWelcome(otherSecret, clientNonce, welcome()).reason(), RejectReason::badMac);
    EXPECT_EQ(Handshake::parseWelcome(secret, clientNonce, hello()).reason(), RejectReason::badType);

    // buildWelcome throws for session id 0, so the bad datagram is made by clearing bytes 40-47 of
    // a good one and signing it again.
    Bytes zeroID = welcome();
    std::fill(zeroID.begin() + 40, zeroID.begin() + 48, 0);
    resign(zeroID, secret, 68, clientNonce);
    EXPECT_EQ(Handshake::parseWelcome(secret, clientNonce, zeroID).reason(), RejectReason::badFormat);

    Bytes samePrefixes = welcome();
    // Copies the first prefix over the second, which makes them equal.
    std::copy(samePrefixes.begin() + 48, samePrefixes.begin() + 52, samePrefixes.begin() + 52);
    resign(samePrefixes, secret, 68, clientNonce);
    EXPECT_EQ(Handshake::parseWelcome(secret, clientNonce, samePrefixes).reason(), RejectReason::badFormat);

    Bytes flags = welcome();
    flags[6] = 1;
    // The same changed flag gives badMac before signing and badFormat after, which shows that the
    // MAC covers the flags and is checked first.
    EXPECT_EQ(Handshake::parseWelcome(secret, clientNonce, flags).reason(), RejectReason::badMac);
    resign(flags, secret, 68, clientNonce);
    EXPECT_EQ(Handshake::parseWelcome(secret, clientNonce, flags).reason(), RejectReason::badFormat);
}

TEST_F(HandshakeTest, ReferenceSenderAcceptsWelcome) {
    testing::ReferenceSender sender(secret, clientID);
    const auto h = Handshake::parseHello(secret, sender.hello());
    ASSERT_TRUE(h.isAccepted());
    // Uses the nonce parsed from the sender's own Hello, since the sender must find that nonce in
    // the MAC to accept the Welcome.
    const Bytes d = Handshake::buildWelcome(secret, h.value().clientNonce, serverNonce, 77, c2s, s2c, 48000, 1, 1,
                                            480, 1000, 5000);
    EXPECT_TRUE(sender.acceptWelcome(d));
    EXPECT_EQ(sender.sessionID(), 77u);
    // A Welcome made for another Hello does not verify.
    sender.hello();
    EXPECT_FALSE(sender.acceptWelcome(d));
}

TEST_F(HandshakeTest, BusyAndError) {
    const Bytes err = Handshake::buildError(secret, clientNonce, VXL::errorReasonRateLimited);
    ASSERT_EQ(err.size(), 74u);
    EXPECT_EQ(common::hex(ByteView(err).first(8)), "56584c3101070000");
    // The reason code is two big-endian bytes at offset 40, straight after the nonce.
    EXPECT_EQ(common::hex(ByteView(err).subspan(40, 2)), "0004");
    const auto e = Handshake::parseBusyOrError(secret, err);
    ASSERT_TRUE(e.isAccepted());
    EXPECT_EQ(e.value().type, MessageType::error);
    EXPECT_EQ(e.value().reasonCode, 4);
    EXPECT_EQ(Bytes(e.value().clientNonce.begin(), e.value().clientNonce.end()), clientNonce);

    const Bytes busy = Handshake::buildBusy(secret, clientNonce, VXL::busyReasonSessionActive);
    EXPECT_EQ(busy[5], 6);
    const auto b = Handshake::parseBusyOrError(secret, busy);
    ASSERT_TRUE(b.isAccepted());
    EXPECT_EQ(b.value().type, MessageType::busy);
    EXPECT_EQ(b.value().reasonCode, 1);

    testing::ReferenceSender sender(secret, clientID);
    sender.hello();
    const auto seen = sender.readBusyOrError(Handshake::buildBusy(secret, sender.clientNonce(), 1));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->first, 6);
    EXPECT_EQ(seen->second, 1);

    // A Welcome also has the wrong length for this parser, but the type is checked first.
    EXPECT_EQ(Handshake::parseBusyOrError(secret, welcome()).reason(), RejectReason::badType);
    EXPECT_EQ(Handshake::parseBusyOrError(otherSecret, err).reason(), RejectReason::badMac);
    Bytes shortOne(err.begin(), err.end() - 1);
    // 73 bytes are one too few, and the 75 below are one too many; the two have different reasons.
    EXPECT_EQ(Handshake::parseBusyOrError(secret, shortOne).reason(), RejectReason::tooShort);
    Bytes longOne = err;
    longOne.push_back(0);
    EXPECT_EQ(Handshake::parseBusyOrError(secret, longOne).reason(), RejectReason::badLength);
    Bytes flags = err;
    flags[7] = 2;
    // 42 is where the MAC starts in Busy and Error, not 68 as in the other messages.
    resign(flags, secret, 42);
    EXPECT_EQ(Handshake::parseBusyOrError(secret, flags).reason(), RejectReason::badFormat);
    Bytes big(1201, 0);
    EXPECT_EQ(Handshake::parseBusyOrError(secret, big).reason(), RejectReason::tooLong);
}

// Wrong builder arguments throw instead of giving a RejectReason, as they come from the caller and
// not from a datagram.
TEST_F(HandshakeTest, BrokenPreconditionsThrow) {
    EXPECT_THROW(welcome(0), std::invalid_argument);
    // Passes c2s for both directions to trigger the equal prefix check.
    EXPECT_THROW(Handshake::buildWelcome(secret, clientNonce, serverNonce, 1, c2s, c2s, 48000, 1, 1, 480, 1000, 5000),
                 std::invalid_argument);
    // The secret is one byte short of 32; the nonce in the next line has 16 bytes instead of 32.
    EXPECT_THROW(Handshake::buildHello(Bytes(31), clientNonce, clientID, 48000, 1, 1, 480, 0), std::invalid_argument);
    EXPECT_THROW(Handshake::buildBusy(secret, Bytes(16), 1), std::invalid_argument);
}

}  // namespace
}  // namespace vxl
