/*
 * Pins the protocol's constants, message type numbers and reject reason texts to literal values.
 * Changing one of them in the headers then fails here instead of silently altering what goes over
 * the wire or into text.
 */
#include "VXLProtocol/VXL.h"

#include <gtest/gtest.h>

#include <string>

#include "VXLProtocol/MessageType.h"
#include "VXLProtocol/RejectReason.h"

namespace vxl {
namespace {

TEST(VXLConstants, SizesAndFormat) {
    EXPECT_EQ(std::string(VXL::magic.begin(), VXL::magic.end()), "VXL1");
    EXPECT_EQ(VXL::version, 1);
    EXPECT_EQ(VXL::defaultPort, 48111);
    EXPECT_EQ(VXL::maxDatagramSize, 1200u);
    EXPECT_EQ(VXL::helloSize, 100u);
    EXPECT_EQ(VXL::welcomeSize, 100u);
    EXPECT_EQ(VXL::busyErrorSize, 74u);
    EXPECT_EQ(VXL::audioDatagramSize, 1020u);
    EXPECT_EQ(VXL::emptySealedDatagramSize, 60u);
    EXPECT_EQ(VXL::replayWindowSize, 1024u);
    EXPECT_EQ(VXL::sampleRate, 48000u);
    EXPECT_EQ(VXL::frameCount, 480);
    EXPECT_EQ(VXL::heartbeatIntervalMs, 1000);
    EXPECT_EQ(VXL::sessionTimeoutMs, 5000);
}

// Both labels must fill the same 11 bytes of HKDF info, and they must differ or both directions
// would get the same key. The loop allows 0x20 to 0x7e, the printable ASCII range.
TEST(VXLConstants, KeyDerivationLabelsAreDistinctAsciiOfElevenBytes) {
    EXPECT_EQ(VXL::hkdfInfoC2S.size(), 11u);
    EXPECT_EQ(VXL::hkdfInfoS2C.size(), 11u);
    EXPECT_NE(VXL::hkdfInfoC2S, VXL::hkdfInfoS2C);
    for (char c : std::string(VXL::hkdfInfoC2S) + std::string(VXL::hkdfInfoS2C)) {
        EXPECT_GE(c, 0x20);
        EXPECT_LT(c, 0x7f);
    }
}

// 0 and 8 lie just outside the valid range and 255 is the largest byte, so both edges are covered.
TEST(MessageTypeTest, OnlyBytesOneToSevenAreTypes) {
    EXPECT_FALSE(messageTypeFromRaw(0));
    EXPECT_FALSE(messageTypeFromRaw(8));
    EXPECT_FALSE(messageTypeFromRaw(255));
    EXPECT_EQ(messageTypeFromRaw(1), MessageType::hello);
    EXPECT_EQ(messageTypeFromRaw(2), MessageType::welcome);
    EXPECT_EQ(messageTypeFromRaw(3), MessageType::audio);
    EXPECT_EQ(messageTypeFromRaw(4), MessageType::heartbeat);
    EXPECT_EQ(messageTypeFromRaw(5), MessageType::goodbye);
    EXPECT_EQ(messageTypeFromRaw(6), MessageType::busy);
    EXPECT_EQ(messageTypeFromRaw(7), MessageType::error);
}

// The order counts as well as the text, since indexOf() must return the position in
// allRejectReasons.
TEST(RejectReasonTest, TextsInOrder) {
    const char* expected[] = {"too_short",  "too_long",   "bad_magic",  "bad_version", "bad_type",   "bad_mac",
                              "bad_tag",    "bad_session", "replay_dup", "replay_old", "bad_format", "bad_length"};
    ASSERT_EQ(allRejectReasons.size(), 12u);
    for (std::size_t i = 0; i < allRejectReasons.size(); ++i) {
        EXPECT_EQ(rawValue(allRejectReasons[i]), expected[i]);
        EXPECT_EQ(indexOf(allRejectReasons[i]), i);
        EXPECT_EQ(rejectReasonFromRaw(expected[i]), allRejectReasons[i]);
    }
    // Several texts begin with this word, so a lookup that accepted a prefix would fail here.
    EXPECT_FALSE(rejectReasonFromRaw("bad"));
}

}  // namespace
}  // namespace vxl
