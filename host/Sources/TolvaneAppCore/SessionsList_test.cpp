/*
 * Checks the window's texts against reports built in memory, with a fixed time in place of the
 * clock. Expected lengths go through SessionReport::lengthText, so these tests cover the summary's
 * wording and sum, not how a length is written.
 */
#include "TolvaneAppCore/SessionsList.h"

#include <gtest/gtest.h>

#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// A negative length puts the end before the start, which the subtitle test uses.
SessionReport report(Clock::time_point start, std::chrono::seconds length, std::int64_t requests = 0) {
    SessionReport r;
    r.start = start;
    r.end = start + length;
    r.keyframeRequests = requests;
    return r;
}

TEST(SessionsList, SubtitleCountsSessionsAndTheirTotalLength) {
    const auto t = Clock::time_point(1700000000s);
    // Rows are passed on purpose: until loading is done they must not be counted.
    EXPECT_EQ(sessions::subtitle(false, {report(t, 60s)}), "How each connection from a laptop went.");
    EXPECT_EQ(sessions::subtitle(true, {}), "How each connection from a laptop went.");
    EXPECT_EQ(sessions::subtitle(true, {report(t, 600s)}), "1 session, " + SessionReport::lengthText(600) + " in all.");
    // An end before the start counts as no time.
    EXPECT_EQ(sessions::subtitle(true, {report(t, 600s), report(t, -50s)}),
              "2 sessions, " + SessionReport::lengthText(600) + " in all.");
}

TEST(SessionsList, HiccupsWarnFromOneRequestPerMinute) {
    const auto t = Clock::time_point(1700000000s);
    // Ten requests in 600 seconds are exactly one a minute, which already warns; nine are 0.9 and
    // don't.
    EXPECT_TRUE(sessions::hiccupsWarn(report(t, 600s, 10)));
    EXPECT_FALSE(sessions::hiccupsWarn(report(t, 600s, 9)));
}

TEST(SessionsList, ALaptopByItsNameElseItsAddress) {
    SessionReport r = report(Clock::time_point(1700000000s), 60s, 0);
    r.client = "192.168.1.30";
    // Two spaces count as no name, a line break becomes a space, and 200 characters come back as
    // 59 and an ellipsis, 60 in all.
    const struct {
        std::optional<std::string> name;
        std::string shown;
    } cases[] = {
        {std::nullopt, "192.168.1.30"},
        {"surface7", "surface7"},
        {"  ", "192.168.1.30"},
        {"Ann's\nlaptop", "Ann's laptop"},
        {std::string(200, 'x'), std::string(59, 'x') + "\u2026"},
    };
    for (const auto& c : cases) {
        r.clientName = c.name;
        EXPECT_EQ(sessions::laptopText(r), c.shown) << c.name.value_or("(none)");
    }
    // The name is kept in the log's line and read back.
    r.clientName = "surface7";
    const auto back = SessionReport::decode(r.json());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->clientName, "surface7");
}

TEST(SessionsList, WhenTextNamesTodayAndYesterday) {
    // whenText works in local time, so the zone is fixed to make the expected hours hold on any
    // machine; tzset makes the C library take up the new value.
    common::testing::ScopedEnv tz("TZ", "UTC");
    ::tzset();
    const auto now = Clock::time_point(1700000000s);  // 2023-11-14 22:13:20 UTC
    EXPECT_EQ(sessions::whenText(now - 1h, now), "Today, 9:13 PM");
    EXPECT_EQ(sessions::whenText(now - 24h, now), "Yesterday, 10:13 PM");
    // Ten days back is Nov 4 at 22:13, and ten hours less is 12:13, where noon must read 12 PM and
    // not 0.
    EXPECT_EQ(sessions::whenText(now - 24h * 10 - 10h, now), "Nov 4, 12:13 PM");
}

}  // namespace
}  // namespace tolvane
