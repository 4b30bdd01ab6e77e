/*
 * Pins down how strictly the agent's status is read, which date forms are understood and how the
 * config is written. The status tests start from one sample, and the rule table changes a fresh
 * copy in one way per case, so that a failure points to a single rule. Dates are compared with a
 * fixed instant given in epoch seconds.
 */
#include "HostCore/Roamwise/RoamwiseAgentRecords.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tolvane {
namespace {

using Json = nlohmann::json;

// A status as the agent writes it (account mode, host role, one session).
const char* agentStatus = R"({
  "v": 1,
  "updated": "2026-01-01T00:00:10Z",
  "pid": 4242,
  "role": "host",
  "state": "connected",
  "detail": "1 session",
  "state_since": "2026-01-01T00:00:01Z",
  "error": null,
  "device_id": "9dd61ee8900fdb864394a6091689e6e4",
  "account_id": "acct_1",
  "server": "198.51.100.7:3478",
  "public_address": "203.0.113.9:50000",
  "path": "relay",
  "peer": "0011",
  "rtt_ms": 41.5,
  "sessions": [
    {
      "peer": "0011",
      "peer_name": "Desk",
      "path": "relay",
      "remote": "198.51.100.7:7400",
      "rtt_ms": 41.5,
      "rtt_last_ms": 40,
      "rx_kbps": 1234.56,
      "tx_kbps": 12,
      "since": "2026-01-01T00:00:02Z",
      "rekeys": 0,
      "loopback_udp": {"47998": 51001, "48000": 51002},
      "dropped_oversize": 3
    }
  ]
})";

// Parsing anew for each call gives every case its own tree to alter.
Json base() { return Json::parse(agentStatus); }

TEST(RoamwiseAgentStatus, ReadsWhatTheAgentWrites) {
    // The sample also holds state_since, account_id and dropped_oversize, which the record has no
    // fields for; decoding must pass over them.
    const auto st = RoamwiseAgentStatus::decode(agentStatus);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->v, 1);
    EXPECT_EQ(st->pid, 4242);
    EXPECT_EQ(st->state, "connected");
    // The sample has the key with a null value, which must read as no error at all.
    EXPECT_EQ(st->error, std::nullopt);
    EXPECT_EQ(st->rtt_ms, 41.5);
    ASSERT_EQ(st->sessions.size(), 1u);
    const auto& s = st->sessions[0];
    EXPECT_EQ(s.peer_name, "Desk");
    EXPECT_EQ(s.rtt_last_ms, 40);
    EXPECT_EQ(s.rx_kbps, 1234.56);
    EXPECT_EQ(s.loopback_udp, (std::map<std::string, std::int64_t>{{"47998", 51001}, {"48000", 51002}}));
    // The number is ten seconds after 1767225600, the start of 2026 in UTC.
    EXPECT_EQ(st->updatedAt(), std::chrono::system_clock::time_point(std::chrono::seconds(1767225610)));
    // And back.
    EXPECT_EQ(RoamwiseAgentStatus::decode(st->encoded()), st);
}

// Shows which departures from the sample still read. Unknown keys and absent optional ones are
// harmless, while a missing required key or a wrong type anywhere, even inside one session,
// discards the whole status.
TEST(RoamwiseAgentStatus, DecodingRules) {
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        bool readable;
    } cases[] = {
        {"error object", [](Json& j) { j["error"] = {{"code", "c"}, {"message", "m"}, {"more", 1}}; }, true},
        {"no pid", [](Json& j) { j.erase("pid"); }, true},
        {"no optional top-level keys",
         [](Json& j) {
             for (const char* k : {"server", "public_address", "peer", "rtt_ms", "error"}) j.erase(k);
         },
         true},
        {"session without rtt_last_ms and rekeys",
         [](Json& j) {
             j["sessions"][0].erase("rtt_last_ms");
             j["sessions"][0].erase("rekeys");
         },
         true},
        {"new keys", [](Json& j) { j["future"] = {1, 2}; }, true},
        {"sessions null", [](Json& j) { j["sessions"] = nullptr; }, false},
        {"no sessions", [](Json& j) { j.erase("sessions"); }, false},
        {"no state", [](Json& j) { j.erase("state"); }, false},
        {"v with a fraction", [](Json& j) { j["v"] = 1.5; }, false},
        {"v as text", [](Json& j) { j["v"] = "1"; }, false},
        {"error without message", [](Json& j) { j["error"] = {{"code", "c"}}; }, false},
        {"session without rx_kbps", [](Json& j) { j["sessions"][0].erase("rx_kbps"); }, false},
        {"session port not a number", [](Json& j) { j["sessions"][0]["loopback_udp"]["1"] = "x"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json j = base();
        // The change is applied to the tree and dumped again, so what reaches decode() is always
        // well-formed JSON and only its content is judged.
        c.change(j);
        EXPECT_EQ(RoamwiseAgentStatus::decode(j.dump()).has_value(), c.readable);
    }
    EXPECT_FALSE(RoamwiseAgentStatus::decode("not json"));
    // An array is valid JSON, but the top level has to be an object.
    EXPECT_FALSE(RoamwiseAgentStatus::decode("[]"));
}

TEST(DateCoding, ReadsBothFormsOfInternetDates) {
    using std::chrono::seconds;
    const auto t0 = std::chrono::system_clock::time_point(seconds(1767225600));
    // Three rows name the same instant: 02:00 less two hours, and 23:30 plus thirty minutes, are
    // both midnight UTC. With "+01:00" and half a second the result is one hour earlier plus 500
    // ms. The rows without a date lack the T, the zone, a real day or the digits after the dot.
    struct Case {
        const char* text;
        std::optional<std::chrono::system_clock::time_point> date;
    } cases[] = {
        {"2026-01-01T00:00:00Z", t0},
        {"2026-01-01T02:00:00+02:00", t0},
        {"2025-12-31T23:30:00-00:30", t0},
        {"2026-01-01T00:00:00.250Z", t0 + std::chrono::milliseconds(250)},
        {"2026-01-01T00:00:00.5+01:00", t0 - std::chrono::hours(1) + std::chrono::milliseconds(500)},
        {"2026-01-01 00:00:00Z", std::nullopt},
        {"2026-01-01T00:00:00", std::nullopt},
        {"2026-02-30T00:00:00Z", std::nullopt},
        {"2026-01-01T00:00:00.Z", std::nullopt},
        {"yesterday", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DateCoding::date(std::string(c.text)), c.date);
    }
    EXPECT_EQ(DateCoding::date(std::nullopt), std::nullopt);
    // The plain form must refuse a fraction by itself, without help from date(), which would try
    // the other form first.
    EXPECT_EQ(DateCoding::plain("2026-01-01T00:00:00.5Z"), std::nullopt);
    // The 900 ms are dropped, not rounded up to the next second.
    EXPECT_EQ(DateCoding::format(t0 + std::chrono::milliseconds(900)), "2026-01-01T00:00:00Z");
    // A number where the text belongs makes the status time none.
    Json j = base();
    j["updated"] = "soon";
    // The status itself still decodes, because any string is accepted for this key; only turning
    // it into a time fails.
    EXPECT_EQ(RoamwiseAgentStatus::decode(j.dump())->updatedAt(), std::nullopt);
}

TEST(RoamwiseAgentConfig, WritesTheAgentsKeysSorted) {
    RoamwiseAgentConfig c;
    c.name = "Studio";
    c.servers = {"h:443"};
    c.api = "https://h";
    // Parsing the text back lets these checks ignore layout; only the order check further down
    // looks at the raw text.
    const Json none = Json::parse(c.encoded());
    EXPECT_FALSE(none.contains("ticket"));
    EXPECT_EQ(none["peers"], Json::array());
    EXPECT_EQ(none["allow_vpn"], false);
    EXPECT_EQ(none["mode"], "account");
    EXPECT_EQ(none["role"], "host");

    c.ticket = "t";
    c.peers = {{"d1", "k1", std::nullopt}, {"d2", "k2", "Desk"}};
    const std::string text = c.encoded();
    const Json j = Json::parse(text);
    EXPECT_EQ(j["ticket"], "t");
    // Comparing the whole object proves that a peer without a name gets no name key, not even a
    // null one.
    EXPECT_EQ(j["peers"][0], (Json{{"device_id", "d1"}, {"public_key", "k1"}}));
    EXPECT_EQ(j["peers"][1]["name"], "Desk");
    // Each key's first position must lie beyond the previous one. Zero works as the start because
    // the opening brace is there. The key "name" also occurs inside the peers, but the top-level
    // one sorts before "peers" and is found first.
    std::size_t last = 0;
    for (const char* key : {"\"allow_vpn\"", "\"api\"", "\"mode\"", "\"name\"", "\"peers\"", "\"role\"",
                            "\"servers\"", "\"ticket\""}) {
        const auto at = text.find(key);
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GT(at, last) << key;
        last = at;
    }
}

}  // namespace
}  // namespace tolvane
