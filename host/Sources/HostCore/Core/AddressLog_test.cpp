#include "HostCore/Core/AddressLog.h"

#include <gtest/gtest.h>

#include "common/Clock.h"
#include "common/Log.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

TEST(AddressLog, AFloodFromManyAddressesIsBoundedPerGroupAndInAll) {
    common::ManualClock clock;
    AddressLog log("http", clock, {.perGroup = 5, .total = 20, .interval = 60s, .maxGroups = 64});
    Log::Capture capture;
    // 16 addresses, 1000 requests each, within one interval.
    for (int n = 0; n < 1000; ++n) {
        for (int a = 1; a <= 16; ++a) log.warn("192.0.2." + std::to_string(a), "rejected a request");
    }
    // Every address's first line, then 20 more in all.
    EXPECT_EQ(capture.count("rejected a request"), 16u + 20u);
    for (int a = 1; a <= 16; ++a) {
        const std::string address = "192.0.2." + std::to_string(a);
        EXPECT_GE(log.held(address), 1000u - 5u) << address;
    }
    // 192.0.2.1 logged its first line and two of the shared twenty (the
    // second lines of all sixteen took sixteen, the third lines of the first
    // four the rest).
    EXPECT_EQ(log.held("192.0.2.1"), 1000u - 3u);

    // A quiet address still gets its first line through.
    log.warn("198.51.100.9", "a quiet stranger");
    EXPECT_TRUE(capture.contains("WARN [http] a quiet stranger"));

    // Next interval: the count of what was held comes with the group's next
    // line, and those of the groups that said nothing more in one line
    // before it.
    clock.advance(60s);
    log.warn("192.0.2.1", "rejected a request");
    const auto lines = capture.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "WARN [http] rejected a request (and 997 more from 192.0.2.1 not logged)");
    EXPECT_EQ(lines[lines.size() - 2],
              "info [http] not logged: 14967 more lines from 15 address groups, the most from 192.0.2.10 (998)");
    EXPECT_EQ(log.held("192.0.2.1"), 0u);
    EXPECT_EQ(log.held("192.0.2.9"), 0u);
    // Told once.
    clock.advance(2s);
    log.warn("198.51.100.9", "a quiet stranger");
    EXPECT_EQ(capture.count("not logged: "), 1u);
}

TEST(AddressLog, OneIPv6NetworkIsOneGroup) {
    common::ManualClock clock;
    AddressLog log("pair", clock, {.perGroup = 3, .total = 100, .interval = 60s, .maxGroups = 64});
    Log::Capture capture;
    const char* addresses[] = {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2:aaaa::3", "2001:db8:1:2::4",
                               "2001:db8:1:3::1"};
    for (const char* a : addresses) log.info(a, std::string("from ") + a);
    // Three lines of 2001:db8:1:2::/64, then its fourth is held; another /64 is its own.
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"info [pair] from 2001:db8:1:2::1",
                                                         "info [pair] from 2001:db8:1:2::2",
                                                         "info [pair] from 2001:db8:1:2:aaaa::3",
                                                         "info [pair] from 2001:db8:1:3::1"}));
    EXPECT_EQ(log.held("2001:db8:1:2:ffff::"), 1u);
}

TEST(AddressLog, GroupsPastTheLimitShareOneEntry) {
    common::ManualClock clock;
    AddressLog log("http", clock, {.perGroup = 2, .total = 1000, .interval = 60s, .maxGroups = 4});
    Log::Capture capture;
    // 100 addresses, 3 lines each: four groups are remembered, the rest share
    // "other addresses", whose allowance is two lines.
    for (int a = 1; a <= 100; ++a) {
        for (int n = 0; n < 3; ++n) log.info("203.0.113." + std::to_string(a), "knock");
    }
    EXPECT_EQ(capture.count("knock"), 4u * 2 + 2);
    // Once the interval ended the forgotten groups make room again.
    clock.advance(61s);
    log.info("203.0.113.200", "new one");
    EXPECT_TRUE(capture.contains("info [http] new one"));
}

}  // namespace
}  // namespace tolvane
