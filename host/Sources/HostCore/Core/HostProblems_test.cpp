/*
 * Drives the registry through reports and clears while counting callbacks, then checks the list,
 * the summary and the port keys. A manual clock makes the start times predictable in the first
 * test. The last two tests cover locking: a callback that reads the registry, and several threads
 * reporting at once.
 */
#include "HostCore/Core/HostProblems.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace tolvane {
namespace {

using T = HostError::Transport;
using namespace std::chrono_literals;

TEST(HostProblems, ReportingAgainReplacesInPlaceAndKeepsSince) {
    common::ManualClock clock;
    HostProblems problems(clock);
    int changes = 0;
    problems.setOnChange([&] { ++changes; });

    const auto a = HostError::portInUse(47989, T::tcp, std::nullopt);
    problems.report("tcp:47989", a);
    const auto firstSince = clock.wallNow();
    clock.advance(5s);
    problems.report("paired.json", HostError::saveFailed("the paired laptops", "/p", "x"));
    problems.report("tcp:47989", a);
    // Two calls, one for each new key; the repeated report of an equal error adds none.
    EXPECT_EQ(changes, 2);

    clock.advance(5s);
    const auto b = HostError::portInUse(47989, T::tcp, PortOwner{9, "nc"});
    problems.report("tcp:47989", b);
    EXPECT_EQ(changes, 3);
    const auto list = problems.current();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].key, "tcp:47989");
    EXPECT_EQ(list[0].error, b);
    // The clock has moved ten seconds since the first report, so an entry that was removed and
    // added again would show a later time and sit behind paired.json.
    EXPECT_EQ(list[0].since, firstSince);
    EXPECT_EQ(list[1].key, "paired.json");
    EXPECT_EQ(problems.error("tcp:47989"), b);
    EXPECT_EQ(problems.error("udp:1"), std::nullopt);
}

TEST(HostProblems, ClearCallsOnChangeOnlyWhenSomethingGoes) {
    HostProblems problems;
    int changes = 0;
    problems.setOnChange([&] { ++changes; });
    problems.clear("tcp:1");
    EXPECT_EQ(changes, 0);
    problems.report("tcp:1", HostError::controlBindFailed(1));
    problems.report("udp:2", HostError::controlBindFailed(2));
    problems.clear("tcp:1");
    // Two reports and one clear that removed an entry.
    EXPECT_EQ(changes, 3);
    ASSERT_EQ(problems.current().size(), 1u);
    EXPECT_EQ(problems.current()[0].key, "udp:2");
    problems.clear("tcp:1");
    EXPECT_EQ(changes, 3);
}

TEST(HostProblems, SummaryNamesTheOldestAndCountsTheRest) {
    HostProblems problems;
    EXPECT_EQ(problems.summary(), std::nullopt);
    const auto first = HostError::portInUse(48111, T::udp, PortOwner{812, "node"});
    problems.report("udp:48111", first);
    EXPECT_EQ(problems.summary(),
              "node (process 812) is using UDP port 48111, which Korvel needs. Quit node or restart this computer.");
    problems.report("tcp:47984", HostError::listenFailed(47984, T::tcp, "x"));
    EXPECT_EQ(problems.summary(), first.description() + " (1 more problem in the log.)");
    problems.report("sessions.jsonl", HostError::saveFailed("a", "b", "c"));
    EXPECT_EQ(problems.summary(), first.description() + " (2 more problems in the log.)");
}

TEST(HostProblems, PortKeys) {
    EXPECT_EQ(HostProblems::portKey(48111, T::udp), "udp:48111");
    EXPECT_EQ(HostProblems::portKey(47984, T::tcp), "tcp:47984");
    EXPECT_EQ(HostProblems::portKey(7, T::tcp), "tcp:7");
}

TEST(HostProblems, CallbackMayCallBackIntoTheRegistry) {
    HostProblems problems;
    std::optional<std::string> seen;
    // summary() takes the registry's mutex, so this test would hang if the callback ran with the
    // lock held.
    problems.setOnChange([&] { seen = problems.summary(); });
    problems.report("k", HostError::noDisplayForAudio());
    EXPECT_EQ(seen, HostError::noDisplayForAudio().description());
}

TEST(HostProblems, ManyThreadsKeepOneEntryPerKey) {
    HostProblems problems;
    // Atomic because the callback runs on whichever thread reported, so several may count at the
    // same moment.
    std::atomic<int> changes{0};
    problems.setOnChange([&] { ++changes; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                problems.report("udp:" + std::to_string(i % 10), HostError::controlBindFailed(std::uint16_t(i % 10)));
                // Only the first thread clears, and only udp:0, so that key keeps vanishing and
                // coming back while the others report it.
                if (t == 0 && i % 3 == 0) problems.clear("udp:0");
            }
        });
    }
    for (auto& th : threads) th.join();
    const auto list = problems.current();
    std::set<std::string> keys;
    // insert() returns false in `second` for a key already seen, which would mean two threads had
    // both added it.
    for (const auto& p : list) EXPECT_TRUE(keys.insert(p.key).second) << p.key;
    // udp:1 to udp:9 are never cleared, which makes nine certain; whether udp:0 is there at the
    // end depends on how the threads interleave.
    EXPECT_GE(keys.size(), 9u);
}

}  // namespace
}  // namespace tolvane
