#include "ReceiverCore/Session/HelloBudgets.h"

#include <gtest/gtest.h>

#include <string>

namespace vxl {
namespace {

std::string network(int n) { return "10." + std::to_string(n / 256) + "." + std::to_string(n % 256) + ".1"; }

// Sends `count` raw Hellos from `address` in `second`; how many were let in.
int send(HelloBudgets& budgets, const std::string& address, int count, std::uint64_t second = 1) {
    int admitted = 0;
    for (int i = 0; i < count; ++i) admitted += budgets.admitRaw(address, second) ? 1 : 0;
    return admitted;
}

TEST(HelloBudgets, SendersAreNetworks) {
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
    for (const Case& c : cases) EXPECT_EQ(budgets.senderOf(c.address), c.sender) << c.address;

    // One network's flood spends the budget of every address in it, and no
    // other network's.
    EXPECT_EQ(send(budgets, "2001:db8:1:2::1", 150), 150);
    EXPECT_EQ(send(budgets, "2001:db8:1:2::2", 100), HelloBudgets::rawPerSecond - 150);
    EXPECT_EQ(send(budgets, "2001:db8:1:3::1", 10), 10);
    EXPECT_EQ(send(budgets, "192.0.2.1", 150), 150);
    EXPECT_EQ(send(budgets, "::ffff:192.0.2.2", 100), HelloBudgets::rawPerSecond - 150);
    // A new second, a new budget.
    EXPECT_EQ(send(budgets, "192.0.2.1", 1, 2), 1);
}

TEST(HelloBudgets, TheTotalStopsOnlySendersThatHaveSentThisSecond) {
    HelloBudgets budgets;
    const int floods = HelloBudgets::rawPerSecondInAll / HelloBudgets::rawPerSecond;
    for (int n = 0; n < floods; ++n) ASSERT_EQ(send(budgets, network(n), HelloBudgets::rawPerSecond), 200);
    // The total is spent: a network that has spent nothing still gets its
    // first Hello looked at, not its second; the same for every newcomer.
    for (int n = floods; n < floods + 40; ++n) {
        EXPECT_EQ(send(budgets, network(n), 1), 1) << network(n);
        EXPECT_EQ(send(budgets, network(n), 1), 0) << network(n);
    }
    // Next second everyone starts again.
    EXPECT_EQ(send(budgets, network(0), 3, 2), 3);
    EXPECT_EQ(send(budgets, network(floods), 3, 2), 3);
}

TEST(HelloBudgets, TheLaunchingClientHasABudgetOfItsOwn) {
    HelloBudgets budgets;
    budgets.reserve("::ffff:10.0.0.9");
    EXPECT_EQ(budgets.senderOf("10.0.0.9"), "10.0.0.9");
    EXPECT_EQ(budgets.senderOf("10.0.0.8"), "10.0.0.0/24");
    // Its own network and all others spend everything they may.
    for (int n = 0; n < 40; ++n) send(budgets, network(n), HelloBudgets::rawPerSecond);
    EXPECT_EQ(send(budgets, "10.0.0.8", 1), 0);
    // The laptop still has its whole budget, raw and verified.
    EXPECT_EQ(send(budgets, "10.0.0.9", 300), HelloBudgets::rawPerSecond);
    EXPECT_EQ(budgets.budget("10.0.0.9", 1).raw, HelloBudgets::rawPerSecond);
    EXPECT_EQ(budgets.budget("10.0.0.8", 1).verified, 0);
    budgets.budget("10.0.0.8", 1).verified = HelloBudgets::verifiedPerSecond;
    EXPECT_EQ(budgets.budget("10.0.0.9", 1).verified, 0);
    // Another launch moves the reservation; the old address is a network's
    // member again.
    budgets.reserve("10.0.7.1");
    EXPECT_EQ(send(budgets, "10.0.0.9", 1), 0);
    EXPECT_EQ(send(budgets, "10.0.7.1", 5), 5);
    budgets.reserve(std::nullopt);
    EXPECT_EQ(budgets.senderOf("10.0.7.1"), "10.0.7.0/24");
}

TEST(HelloBudgets, ManyNetworksShareSeveralBudgetsNotOne) {
    HelloBudgets budgets(0x5eed);
    for (std::size_t n = 0; n < HelloBudgets::maxGroups; ++n) ASSERT_EQ(send(budgets, network(int(n)), 1), 1);
    EXPECT_EQ(budgets.groups(), HelloBudgets::maxGroups);
    // Past the table, one network spends its shared budget whole...
    const int first = int(HelloBudgets::maxGroups);
    EXPECT_EQ(send(budgets, network(first), 300), HelloBudgets::rawPerSecond);
    // ...and only the few networks that share that budget go without.
    int admitted = 0;
    for (int n = first + 1; n < first + 101; ++n) admitted += send(budgets, network(n), 1);
    EXPECT_GE(admitted, 90);
    EXPECT_EQ(budgets.groups(), HelloBudgets::maxGroups);
}

}  // namespace
}  // namespace vxl
