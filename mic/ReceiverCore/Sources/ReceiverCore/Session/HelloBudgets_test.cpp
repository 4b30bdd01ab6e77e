#include "ReceiverCore/Session/HelloBudgets.h"

#include <gtest/gtest.h>

#include <string>

namespace vxl {
namespace {

// Address `host` of network `n` (10.x.y.0/24).
std::string network(int n, int host = 1) {
    return "10." + std::to_string(n / 256) + "." + std::to_string(n % 256) + "." + std::to_string(host);
}

// Sends `count` raw Hellos from `address` in `second`; how many were let in.
int send(HelloBudgets& budgets, const std::string& address, int count, std::uint64_t second = 1) {
    int admitted = 0;
    for (int i = 0; i < count; ++i) admitted += budgets.admitRaw(address, second) ? 1 : 0;
    return admitted;
}

constexpr int kPerAddress = HelloBudgets::rawPerAddressPerSecond;
constexpr int kPerNetwork = HelloBudgets::rawPerSecond;

TEST(HelloBudgets, SendersAreNetworksAndEachAddressHasAPartOfItsNetworksBudget) {
    HelloBudgets budgets;
    struct Case {
        const char* address;
        const char* sender;
    };
    const Case cases[] = {
        {"192.0.2.7", "192.0.2.0/24"},
        {"::ffff:192.0.2.200", "192.0.2.0/24"},
        {"192.0.3.7", "192.0.3.0/24"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff::9", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
    };
    for (const Case& c : cases) EXPECT_EQ(budgets.senderOf(c.address, 1), c.sender) << c.address;

    // One address's flood spends its own part and leaves its neighbours
    // theirs; the network's addresses together spend no more than its
    // budget; no other network's.
    for (const char* prefix : {"192.0.2.", "2001:db8:1:2::"}) {
        SCOPED_TRACE(prefix);
        EXPECT_EQ(send(budgets, std::string(prefix) + "1", 300), kPerAddress);
        for (int host = 2; host <= kPerNetwork / kPerAddress; ++host) {
            EXPECT_EQ(send(budgets, std::string(prefix) + std::to_string(host), 300), kPerAddress) << host;
        }
        // The network is spent: a newcomer still has its first Hello looked
        // at, not its second.
        EXPECT_EQ(send(budgets, std::string(prefix) + "99", 2), 1);
    }
    EXPECT_EQ(send(budgets, "2001:db8:1:3::1", 10), 10);
    EXPECT_EQ(send(budgets, "::ffff:192.0.3.1", 10), 10);
    // A new second, a new budget.
    EXPECT_EQ(send(budgets, "192.0.2.1", 1, 2), 1);
}

TEST(HelloBudgets, TheTotalStopsOnlyAddressesThatHaveSentThisSecond) {
    HelloBudgets budgets;
    const int floods = HelloBudgets::rawPerSecondInAll / kPerNetwork;
    for (int n = 0; n < floods; ++n) {
        for (int host = 1; host <= kPerNetwork / kPerAddress; ++host) {
            ASSERT_EQ(send(budgets, network(n, host), kPerAddress), kPerAddress);
        }
    }
    // The total is spent: an address that has spent nothing still gets its
    // first Hello looked at, not its second; the same for every newcomer.
    for (int n = floods; n < floods + 40; ++n) {
        EXPECT_EQ(send(budgets, network(n), 1), 1) << network(n);
        EXPECT_EQ(send(budgets, network(n), 1), 0) << network(n);
    }
    // Next second everyone starts again.
    EXPECT_EQ(send(budgets, network(0), 3, 2), 3);
    EXPECT_EQ(send(budgets, network(floods), 3, 2), 3);
}

// The launching client's address, and one where a paired client was seen,
// each have a whole budget no flood of their network or of others touches.
TEST(HelloBudgets, TrustedAddressesHaveBudgetsOfTheirOwn) {
    HelloBudgets budgets;
    budgets.reserve("::ffff:10.0.0.9");
    budgets.trust("::ffff:10.0.0.10", 5);
    for (const char* laptop : {"10.0.0.9", "10.0.0.10"}) {
        SCOPED_TRACE(laptop);
        EXPECT_EQ(budgets.senderOf(laptop, 1), laptop);
        EXPECT_TRUE(budgets.isTrusted(laptop, 4));
    }
    EXPECT_EQ(budgets.senderOf("10.0.0.8", 1), "10.0.0.0/24");
    // Its own network and all others spend everything they may.
    for (int n = 0; n < 40; ++n) {
        for (int host = 11; host <= 30; ++host) send(budgets, network(n, host), kPerAddress);
    }
    EXPECT_EQ(send(budgets, "10.0.0.11", 1), 0);
    for (const char* laptop : {"10.0.0.9", "10.0.0.10"}) {
        SCOPED_TRACE(laptop);
        EXPECT_EQ(send(budgets, laptop, 300), kPerNetwork);
        EXPECT_EQ(budgets.budget(laptop, 1).raw, kPerNetwork);
        EXPECT_EQ(budgets.budget(laptop, 1).verified, 0);
    }
    budgets.budget("10.0.0.8", 1).verified = HelloBudgets::verifiedPerSecond;
    EXPECT_EQ(budgets.budget("10.0.0.9", 1).verified, 0);

    // The paired client's trust ends at its second; the launching client's
    // moves with the next launch.
    EXPECT_FALSE(budgets.isTrusted("10.0.0.10", 5));
    EXPECT_EQ(budgets.senderOf("10.0.0.10", 5), "10.0.0.0/24");
    budgets.reserve("10.0.7.1");
    EXPECT_FALSE(budgets.isTrusted("10.0.0.9", 1));
    EXPECT_EQ(send(budgets, "10.0.0.9", 2), 1) << "a newcomer of a spent network";
    EXPECT_EQ(send(budgets, "10.0.7.1", 5), 5);
    budgets.reserve(std::nullopt);
    EXPECT_EQ(budgets.senderOf("10.0.7.1", 1), "10.0.7.0/24");
}

TEST(HelloBudgets, AtMostSoManyPairedClientsAreTrustedTheShortestTrustGoesFirst) {
    HelloBudgets budgets;
    for (int i = 0; i < int(HelloBudgets::maxTrusted); ++i) budgets.trust(network(i), 100 + std::uint64_t(i));
    budgets.trust(network(0), 200);  // seen again: trusted longer, still one place
    budgets.trust(network(99), 150);
    EXPECT_TRUE(budgets.isTrusted(network(0), 1));
    EXPECT_FALSE(budgets.isTrusted(network(1), 1)) << "the shortest trust made room";
    for (int i = 2; i < int(HelloBudgets::maxTrusted); ++i) EXPECT_TRUE(budgets.isTrusted(network(i), 1)) << i;
    EXPECT_TRUE(budgets.isTrusted(network(99), 1));
}

TEST(HelloBudgets, ManyNetworksShareSeveralBudgetsNotOne) {
    HelloBudgets budgets(0x5eed);
    // Every network and address place taken.
    for (std::size_t n = 0; n < HelloBudgets::maxGroups; ++n) {
        for (int host = 1; host <= int(HelloBudgets::maxAddresses / HelloBudgets::maxGroups); ++host) {
            ASSERT_EQ(send(budgets, network(int(n), host), 1), 1);
        }
    }
    EXPECT_EQ(budgets.groups(), HelloBudgets::maxGroups);
    EXPECT_EQ(budgets.addresses(), HelloBudgets::maxAddresses);
    // Past the tables, one network spends its shared budget whole...
    const int first = int(HelloBudgets::maxGroups);
    EXPECT_EQ(send(budgets, network(first), 300), kPerNetwork);
    // ...and only the few networks that share that budget go without.
    int admitted = 0;
    for (int n = first + 1; n < first + 101; ++n) admitted += send(budgets, network(n), 1);
    EXPECT_GE(admitted, 90);
    EXPECT_EQ(budgets.groups(), HelloBudgets::maxGroups);
    EXPECT_EQ(budgets.addresses(), HelloBudgets::maxAddresses);
}

}  // namespace
}  // namespace vxl
