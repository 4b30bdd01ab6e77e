/*
 * Runs the opener against datagrams sealed by a reference sender, after both sides have completed
 * a handshake in the fixture. The tests cover accepted messages, the reason for each kind of
 * refusal, the moment at which a sequence counts as used, and the edges of the replay window. Many
 * expectations depend on the order of the opener's checks, so moving a check can change the reason
 * a test sees. Datagrams are damaged in two ways: fields changed before sealing keep a valid tag,
 * while bytes changed afterwards do not.
 */
#include "VXLProtocol/Opener.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "VXLProtocol/Handshake.h"
#include "VXLProtocol/Sealer.h"
#include "VXLProtocol/SessionKeys.h"
#include "VXLProtocol/VXL.h"
#include "VXLProtocol/testing/ReferenceSender.h"
#include "common/Crypto.h"

namespace vxl {
namespace {

using testing::ReferenceSender;
using testing::SealedFields;

// The receiver's half of a session, set up by a real handshake with the
// reference sender.
class SessionTest : public ::testing::Test {
protected:
    // Plays the host's part: parses the hello, answers with a welcome, and derives the keys from
    // the same nonces and session ID that the welcome carried. A failed ASSERT here ends the
    // setup, and GoogleTest then skips the test body, so the tests can dereference the opener and
    // sealer without checking them.
    void SetUp() override {
        const auto hello = Handshake::parseHello(secret, sender.hello());
        ASSERT_TRUE(hello.isAccepted());
        const Bytes serverNonce = common::crypto::randomBytes(32);
        const Bytes welcome = Handshake::buildWelcome(secret, hello.value().clientNonce, serverNonce, sessionID, c2s,
                                                      s2c, VXL::sampleRate, VXL::codecPcmS16le, VXL::channels,
                                                      VXL::frameCount, VXL::heartbeatIntervalMs, VXL::sessionTimeoutMs);
        ASSERT_TRUE(sender.acceptWelcome(welcome));
        const SessionKeys keys = SessionKeys::derive(secret, hello.value().clientNonce, serverNonce, sessionID);
        opener.emplace(keys.clientToServer, c2s, sessionID);
        sealer.emplace(keys.serverToClient, s2c, sessionID, 1);
        // Fills the 480 samples with a ramp, 0, 62, 124 and so on up to 29698, so that shifted or
        // swapped samples would show up in a payload comparison.
        for (std::size_t i = 0; i < pcm.size(); i += 2) common::storeLE16(&pcm[i], std::uint16_t(i * 31));
    }

    // Applies the change before sealing, so the altered field is covered by a valid tag and the
    // datagram can get as far as the format checks. A sequence is taken from the sender even when
    // the change then overwrites it.
    Bytes audioWith(std::function<void(SealedFields&)> change) {
        SealedFields f = sender.audioFields(sender.takeSequence());
        change(f);
        return sender.sealCustom(f, pcm);
    }

    Bytes secret = common::crypto::randomBytes(32);
    // Must stay below the secret: members are initialised in declaration order, and the sender is
    // built from it.
    ReferenceSender sender{secret};
    std::uint64_t sessionID = 0x00000000000000A5ULL;
    Bytes c2s{0xC2, 0x5C, 0, 1};
    Bytes s2c{0x52, 0xC2, 0, 2};
    std::optional<Opener> opener;
    std::optional<Sealer> sealer;
    Bytes pcm = Bytes(960);
};

TEST_F(SessionTest, AudioIsAcceptedOnceThenRefusedAsReplay) {
    const Bytes d = sender.audio(pcm, 987654321, false);
    const OpenResult first = opener->open(d);
    ASSERT_TRUE(first.isAccepted());
    const OpenedMessage& m = *first.message();
    EXPECT_EQ(m.type, MessageType::audio);
    EXPECT_EQ(m.sequence, 1u);
    EXPECT_EQ(m.captureTimestampMicroseconds, 987654321u);
    EXPECT_FALSE(m.muted);
    EXPECT_EQ(m.payload, pcm);
    // The same bytes still carry a valid tag; only the window entry left by the first open causes
    // this refusal.
    EXPECT_EQ(opener->open(d).reason(), RejectReason::replayDup);
}

TEST_F(SessionTest, MutedHeartbeatAndGoodbye) {
    const OpenResult muted = opener->open(sender.audio(pcm, 5, true));
    ASSERT_TRUE(muted.isAccepted());
    EXPECT_TRUE(muted.message()->muted);
    // Muting is reported as a flag only, and the samples still arrive unchanged.
    EXPECT_EQ(muted.message()->payload, pcm);

    const OpenResult hb = opener->open(sender.heartbeat());
    ASSERT_TRUE(hb.isAccepted());
    EXPECT_EQ(hb.message()->type, MessageType::heartbeat);
    EXPECT_TRUE(hb.message()->payload.empty());
    EXPECT_EQ(hb.message()->captureTimestampMicroseconds, 0u);

    EXPECT_EQ(opener->open(sender.goodbye()).message()->type, MessageType::goodbye);
}

TEST_F(SessionTest, HostHeartbeatsOpenAtTheSender) {
    // The expected numbers are the raw type bytes, 4 for heartbeat and 5 for goodbye.
    EXPECT_EQ(sender.openFromHost(sealer->sealHeartbeat()), std::optional<std::uint8_t>(4));
    EXPECT_EQ(sender.openFromHost(sealer->sealGoodbye()), std::optional<std::uint8_t>(5));
    // The host's own datagrams do not open as the sender's direction.
    EXPECT_EQ(opener->open(sealer->sealHeartbeat()).reason(), RejectReason::badTag);
}

// Each case is built so that it passes the checks ahead of the one it aims at. For example, audio
// retyped as a heartbeat is 1020 bytes where 60 are due, so it fails on length before its tag is
// looked at.
TEST_F(SessionTest, BadInputIsRefusedWithItsReason) {
    struct Case {
        const char* name;
        std::function<Bytes()> make;
        RejectReason expected;
    };
    // Each call seals a new datagram with its own sequence, so one case does not turn into a
    // replay of another.
    auto audio = [this] { return sender.audio(pcm, 1, false); };
    auto heartbeat = [this] { return sender.heartbeat(); };
    // Changes bytes after sealing. Such a datagram must be refused at the tag check or earlier,
    // since its tag no longer matches.
    auto edit = [](Bytes d, std::function<void(Bytes&)> f) { f(d); return d; };
    // The session case damages both byte 15, the low byte of the session ID, and the last tag
    // byte. Expecting badSession shows that the session is compared first.
    const std::vector<Case> cases = {
        {"1201 bytes", [] { return Bytes(1201, 0); }, RejectReason::tooLong},
        {"audio padded to 1201", [&] { return edit(audio(), [](Bytes& d) { d.resize(1201); }); },
         RejectReason::tooLong},
        {"7 bytes", [] { return Bytes(7, 0); }, RejectReason::tooShort},
        {"empty", [] { return Bytes(); }, RejectReason::tooShort},
        {"bad magic", [&] { return edit(audio(), [](Bytes& d) { d[0] = 'W'; }); }, RejectReason::badMagic},
        {"version 0", [&] { return edit(audio(), [](Bytes& d) { d[4] = 0; }); }, RejectReason::badVersion},
        {"type hello", [&] { return edit(audio(), [](Bytes& d) { d[5] = 1; }); }, RejectReason::badType},
        {"type busy", [&] { return edit(heartbeat(), [](Bytes& d) { d[5] = 6; }); }, RejectReason::badType},
        {"type 0", [&] { return edit(audio(), [](Bytes& d) { d[5] = 0; }); }, RejectReason::badType},
        {"type 8", [&] { return edit(audio(), [](Bytes& d) { d[5] = 8; }); }, RejectReason::badType},
        {"audio of 1019", [&] { return edit(audio(), [](Bytes& d) { d.pop_back(); }); }, RejectReason::tooShort},
        {"audio of 1021", [&] { return edit(audio(), [](Bytes& d) { d.push_back(0); }); }, RejectReason::badLength},
        {"heartbeat of 59", [&] { return edit(heartbeat(), [](Bytes& d) { d.pop_back(); }); },
         RejectReason::tooShort},
        {"heartbeat of 61", [&] { return edit(heartbeat(), [](Bytes& d) { d.push_back(0); }); },
         RejectReason::badLength},
        {"heartbeat-typed audio", [&] { return edit(audio(), [](Bytes& d) { d[5] = 4; }); }, RejectReason::badLength},
        {"other session, garbage tag",
         [&] { return edit(audio(), [](Bytes& d) { d[15] ^= 1; d[1019] ^= 0xFF; }); }, RejectReason::badSession},
        {"sequence 0", [&] { return audioWith([](SealedFields& f) { f.sequence = 0; }); }, RejectReason::replayOld},
        {"heartbeat with payload length 1",
         [&] { return edit(heartbeat(), [](Bytes& d) { d[41] = 1; }); }, RejectReason::badLength},
        {"audio with payload length 959",
         [&] { return audioWith([](SealedFields& f) { f.payloadLength = 959; }); }, RejectReason::badLength},
        {"header byte changed", [&] { return edit(audio(), [](Bytes& d) { d[30] ^= 1; }); }, RejectReason::badTag},
        {"ciphertext byte changed", [&] { return edit(audio(), [](Bytes& d) { d[500] ^= 1; }); },
         RejectReason::badTag},
        {"tag byte changed", [&] { return edit(heartbeat(), [](Bytes& d) { d[59] ^= 1; }); }, RejectReason::badTag},
        {"audio flags 2", [&] { return audioWith([](SealedFields& f) { f.flags = 2; }); }, RejectReason::badFormat},
        {"audio flags 3", [&] { return audioWith([](SealedFields& f) { f.flags = 3; }); }, RejectReason::badFormat},
        {"sample rate 44100", [&] { return audioWith([](SealedFields& f) { f.sampleRate = 44100; }); },
         RejectReason::badFormat},
        {"codec 2", [&] { return audioWith([](SealedFields& f) { f.codecID = 2; }); }, RejectReason::badFormat},
        {"two channels", [&] { return audioWith([](SealedFields& f) { f.channels = 2; }); }, RejectReason::badFormat},
        {"frame count 479", [&] { return audioWith([](SealedFields& f) { f.frameCount = 479; }); },
         RejectReason::badFormat},
        {"reserved 1", [&] { return audioWith([](SealedFields& f) { f.reserved = 1; }); }, RejectReason::badFormat},
        {"heartbeat flags 1",
         [&] {
             // Sealed by hand with an empty payload, so the tag is valid and the nonzero flags are
             // what gets refused.
             SealedFields f;
             f.type = 4; f.sessionID = sessionID; f.sequence = sender.takeSequence(); f.flags = 1;
             return sender.sealCustom(f, {});
         },
         RejectReason::badFormat},
        {"heartbeat with a capture time",
         [&] {
             // The capture time occupies header bytes 24–31, which must be zero in anything but
             // audio.
             SealedFields f;
             f.type = 4; f.sessionID = sessionID; f.sequence = sender.takeSequence(); f.captureTimestamp = 1;
             return sender.sealCustom(f, {});
         },
         RejectReason::badFormat},
        {"goodbye with a sample rate",
         [&] {
             // The sample rate starts at byte 32, so this covers a different part of the range
             // that must be zero.
             SealedFields f;
             f.type = 5; f.sessionID = sessionID; f.sequence = sender.takeSequence(); f.sampleRate = 48000;
             return sender.sealCustom(f, {});
         },
         RejectReason::badFormat},
    };
    // The datagrams are made here, one at a time, and all go to the same opener. The badFormat
    // cases therefore move its window as the loop runs.
    for (const auto& c : cases) EXPECT_EQ(opener->open(c.make()).reason(), c.expected) << c.name;
}

TEST_F(SessionTest, OnlyAuthenticatedDatagramsMoveTheWindow) {
    // A forged datagram with a fresh sequence leaves that sequence usable.
    Bytes forged = sender.audio(pcm, 1, false);
    // Byte 1019 is the last of the 1020 and belongs to the tag, so the header and its sequence
    // stay intact.
    forged[1019] ^= 1;
    EXPECT_EQ(opener->open(forged).reason(), RejectReason::badTag);
    // Nothing has been accepted yet, so the highest sequence must still be at its initial 0.
    EXPECT_EQ(opener->window().highestSequence(), 0u);

    // An authenticated datagram refused for its format has used its sequence.
    const Bytes odd = audioWith([](SealedFields& f) { f.flags = 2; });
    EXPECT_EQ(opener->open(odd).reason(), RejectReason::badFormat);
    // The second attempt stops at the window and never reaches the format check that refused the
    // first.
    EXPECT_EQ(opener->open(odd).reason(), RejectReason::replayDup);
}

// With 5000 as the highest, 3976 lies 1024 behind and is too old, while 3977 lies 1023 behind and
// takes the last place in the window.
TEST_F(SessionTest, WindowEdgesThroughTheOpener) {
    auto at = [&](std::uint64_t seq) { return audioWith([seq](SealedFields& f) { f.sequence = seq; }); };
    EXPECT_TRUE(opener->open(at(5000)).isAccepted());
    EXPECT_EQ(opener->open(at(3976)).reason(), RejectReason::replayOld);
    EXPECT_TRUE(opener->open(at(3977)).isAccepted());
    EXPECT_EQ(opener->open(at(3977)).reason(), RejectReason::replayDup);
    // Moves the window forward by one, the smallest possible slide.
    EXPECT_TRUE(opener->open(at(5001)).isAccepted());
    EXPECT_EQ(opener->window().highestSequence(), 5001u);
}

TEST_F(SessionTest, SessionIdIsCheckedBeforeTheTag) {
    // Key and prefix are the right ones and only the session ID differs, so the refusal can come
    // from nothing but the session comparison.
    Opener other(sender.clientToServerKey(), c2s, sessionID + 1);
    EXPECT_EQ(other.open(sender.audio(pcm, 1, false)).reason(), RejectReason::badSession);
    // Here the session ID matches, so the datagram gets past that comparison and fails at the tag.
    Opener wrongKey(Bytes(32, 0), c2s, sessionID);
    EXPECT_EQ(wrongKey.open(sender.audio(pcm, 1, false)).reason(), RejectReason::badTag);
}

}  // namespace
}  // namespace vxl
