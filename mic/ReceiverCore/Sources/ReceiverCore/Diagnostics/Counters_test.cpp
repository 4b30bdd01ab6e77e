/*
 * Follows statistics from the live cells through the snapshot to JSON text and back. The first
 * cases pin down the state names and the values of a fresh object, and later ones check derived
 * totals, key order and exact round trips. The remaining cases damage the JSON or a gauge and
 * expect a refusal. The sorted key list serves both as the expected text order and as the list of
 * keys to remove one by one.
 */
#include "ReceiverCore/Diagnostics/Counters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/Files.h"

namespace vxl {
namespace {

// The order is by character code, so capitals come before small letters: "sessionState" precedes
// "sessionsConfirmed". A new snapshot field needs its key at the right place here.
const std::vector<std::string> allKeysSorted = {
    "audioFramesReceived", "authenticatingExpired", "bufferMs",           "busySent",
    "datagramsReceived",   "driftPpm",              "driftSlips",         "droppedNoSession",
    "errorsSent",          "framesRendered",        "goodbyesReceived",   "heartbeatsReceived",
    "heartbeatsSent",      "hellosRateLimited",     "hellosReceived",     "lateFrames",
    "lostFrames",          "mutedFramesReceived",   "nonsilentPumpTicks", "overflowDroppedFrames",
    "packetsAuthenticated", "receiveLevelRms",      "rejectedByReason",   "replays",
    "ringOverrunSamples",  "sessionState",          "sessionsConfirmed",  "sessionsReplaced",
    "sessionsStarted",     "sessionsTimedOut",      "underruns",          "welcomesSent",
    "zeroFillFrames",
};

// Top-level keys in the order they appear in the text.
std::vector<std::string> keysInText(const std::string& text) {
    std::vector<std::string> keys;
    // With an indent of two, nested keys follow four spaces; after the first two comes another
    // space instead of a quote, so the reasons inside rejectedByReason are not matched.
    const std::string marker = "\n  \"";  // a key one level deep
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        // The name runs from just after the opening quote to the next quote, which is enough as
        // these keys contain no escaped characters.
        const std::size_t start = at + marker.size();
        keys.push_back(text.substr(start, text.find('"', start) - start));
    }
    return keys;
}

TEST(ReceiverStateTest, RawValuesInOrder) {
    const char* expected[] = {"DriverMissing", "ReadyUnpaired", "ReadyWaiting", "Authenticating",
                              "Buffering",     "Receiving",     "TimedOutWaiting"};
    for (std::size_t i = 0; i < allReceiverStates.size(); ++i) {
        EXPECT_EQ(rawValue(allReceiverStates[i]), expected[i]);
        EXPECT_EQ(receiverStateFromRaw(expected[i]), allReceiverStates[i]);
    }
    // Lookup is case-sensitive: "Receiving" is known, "receiving" is not.
    EXPECT_FALSE(receiverStateFromRaw("receiving"));
}

TEST(CountersTest, FreshCountersSnapshot) {
    Counters c;
    // No state was set, so this shows that an untouched cell reads as the first state.
    EXPECT_EQ(c.state(), ReceiverState::driverMissing);
    const CountersSnapshot s = c.snapshot();
    CountersSnapshot expected;
    expected.sessionState = "DriverMissing";
    EXPECT_EQ(s, expected);
    const std::string json = common::toString(s.jsonData());
    // The key is present even with nothing rejected, because decoding requires it.
    EXPECT_NE(json.find("\"rejectedByReason\": {}"), std::string::npos) << json;
    EXPECT_NE(json.find("\"sessionState\": \"DriverMissing\""), std::string::npos);
}

TEST(CountersTest, RejectionsStateAndGauges) {
    Counters c;
    c.countRejection(RejectReason::replayDup);
    c.countRejection(RejectReason::replayDup);
    c.countRejection(RejectReason::badMac);
    c.countRejection(RejectReason::replayOld);
    // Uses the last name in the list above, so the upper end of the range check in state() is
    // covered.
    c.setState(ReceiverState::timedOutWaiting);
    c.datagramsReceived.add(5);
    c.droppedNoSession.add(2);
    c.nonsilentPumpTicks.add(3);
    c.bufferMs.setValue(42.5);
    c.driftPpm.setValue(-12.25);
    EXPECT_EQ(c.state(), ReceiverState::timedOutWaiting);
    const CountersSnapshot s = c.snapshot();
    EXPECT_EQ(s.sessionState, "TimedOutWaiting");
    // Comparing the whole map also proves that reasons never counted are absent.
    EXPECT_EQ(s.rejectedByReason,
              (std::map<std::string, std::uint64_t>{{"bad_mac", 1}, {"replay_dup", 2}, {"replay_old", 1}}));
    // Two replay_dup and one replay_old add up to 3; bad_mac does not count towards replays.
    EXPECT_EQ(s.replays, 3u);
    EXPECT_EQ(s.datagramsReceived, 5u);
    EXPECT_EQ(s.droppedNoSession, 2u);
    EXPECT_EQ(s.nonsilentPumpTicks, 3u);
    EXPECT_EQ(s.bufferMs, 42.5);
    EXPECT_EQ(s.driftPpm, -12.25);
    EXPECT_EQ(c.rejections[indexOf(RejectReason::badMac)].value(), 1u);
}

TEST(CountersTest, JsonIsSortedPrettyAndRoundTrips) {
    Counters c;
    c.countRejection(RejectReason::tooShort);
    c.countRejection(RejectReason::badLength);
    // The largest 64-bit value would be rounded if it passed through a double on the way, so the
    // exact digits below show that it stays an integer.
    c.framesRendered.add(std::numeric_limits<std::uint64_t>::max());
    // 0.1 has no exact binary form; the equality at the end holds only if the text carries enough
    // digits to restore the same double.
    c.receiveLevelRms.setValue(0.1);
    c.setState(ReceiverState::receiving);
    const CountersSnapshot s = c.snapshot();
    const std::string json = common::toString(s.jsonData());
    EXPECT_EQ(keysInText(json), allKeysSorted);
    EXPECT_EQ(json.front(), '{');
    // too_short was counted first, yet bad_length comes first in the text, so the order does not
    // depend on when a reason was counted.
    EXPECT_LT(json.find("\"bad_length\""), json.find("\"too_short\""));
    EXPECT_NE(json.find("\"framesRendered\": 18446744073709551615"), std::string::npos);

    const auto back = CountersSnapshot::fromJSON(common::view(json));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
}

TEST(CountersTest, DecodingNeedsEveryKey) {
    const std::string json = common::toString(Counters().snapshot().jsonData());
    for (const std::string& key : allKeysSorted) {
        // Parsed afresh for each key, so exactly one key is missing at a time.
        nlohmann::json j = nlohmann::json::parse(json);
        j.erase(key);
        EXPECT_FALSE(CountersSnapshot::fromJSON(common::view(j.dump()))) << key;
    }
    nlohmann::json negative = nlohmann::json::parse(json);
    // A negative number has the right key but is not an unsigned count.
    negative["busySent"] = -1;
    EXPECT_FALSE(CountersSnapshot::fromJSON(common::view(negative.dump())));
    // Valid JSON of the wrong kind and text that breaks off are both answered with nothing, not
    // with an exception.
    EXPECT_FALSE(CountersSnapshot::fromJSON(common::view("[]")));
    EXPECT_FALSE(CountersSnapshot::fromJSON(common::view("{")));
}

TEST(CountersTest, NonFiniteGaugeCannotBeEncoded) {
    Counters c;
    c.receiveLevelRms.setValue(std::nan(""));
    // The snapshot copies the NaN without complaint; it is the encoding that throws.
    EXPECT_THROW(c.snapshot().jsonData(), std::domain_error);
}

}  // namespace
}  // namespace vxl
