/*
 * Tests the replay window on its own, first at hand-picked edges and then against a simple model.
 * The model keeps every accepted sequence in a set and works out the expected answer from
 * distances, so it shares none of the bit shifting it is meant to check.
 */
#include "VXLProtocol/ReplayWindow.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace vxl {
namespace {

TEST(ReplayWindowTest, EdgesBehindTheHighest) {
    ReplayWindow w;
    EXPECT_EQ(w.check(0), RejectReason::replayOld);
    EXPECT_EQ(w.check(5000), std::nullopt);
    w.accept(5000);
    EXPECT_EQ(w.check(5000), RejectReason::replayDup);
    EXPECT_EQ(w.check(3976), RejectReason::replayOld);  // 1024 behind
    EXPECT_EQ(w.check(3977), std::nullopt);             // 1023 behind
    w.accept(3977);
    EXPECT_EQ(w.check(3977), RejectReason::replayDup);
    w.accept(5001);
    EXPECT_EQ(w.highestSequence(), 5001u);
    EXPECT_EQ(w.check(3977), RejectReason::replayOld);  // now 1024 behind
    EXPECT_EQ(w.check(5000), RejectReason::replayDup);
}

TEST(ReplayWindowTest, LargeJumpClearsTheMap) {
    ReplayWindow w;
    w.accept(1);
    w.accept(2000);
    EXPECT_EQ(w.check(1), RejectReason::replayOld);
    // One behind the highest and never accepted; the jump of 1999 cleared the map, so no stale bit
    // may mark it.
    EXPECT_EQ(w.check(1999), std::nullopt);
    // A jump of exactly 1024, the smallest that clears the whole map.
    w.accept(2000 + 1024);
    EXPECT_EQ(w.check(2000), RejectReason::replayOld);
    EXPECT_EQ(w.check(2001), std::nullopt);
}

TEST(ReplayWindowTest, AcceptingZeroOrFarBehindChangesNothing) {
    ReplayWindow w;
    w.accept(0);
    EXPECT_EQ(w.highestSequence(), 0u);
    w.accept(3000);
    w.accept(1);  // far behind: ignored
    EXPECT_EQ(w.highestSequence(), 3000u);
    // 1000 behind, so still inside the window, and left unmarked by the ignored call.
    EXPECT_EQ(w.check(2000), std::nullopt);
}

// Against a plain set of accepted sequences, over random slides of every size
// (sub-word, word-aligned, multi-word, beyond the window).
TEST(ReplayWindowTest, AgreesWithASetModel) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937_64 rng(12345);
    ReplayWindow w;
    std::set<std::uint64_t> seen;
    std::uint64_t highest = 0;
    auto modelCheck = [&](std::uint64_t s) -> std::optional<RejectReason> {
        if (s == 0) return RejectReason::replayOld;
        if (s > highest) return std::nullopt;
        if (highest - s >= 1024) return RejectReason::replayOld;
        if (seen.count(s)) return RejectReason::replayDup;
        return std::nullopt;
    };
    // Steps on both sides of the word size 64 and of the window size 1024.
    const std::uint64_t steps[] = {1, 2, 3, 63, 64, 65, 127, 128, 500, 1023, 1024, 1500};
    for (int round = 0; round < 4000; ++round) {
        std::uint64_t s;
        if (rng() % 3 == 0) {
            s = highest + steps[rng() % std::size(steps)];
        } else {
            const std::uint64_t back = rng() % 1100;
            // Falls back to 1 so that the unsigned subtraction cannot wrap and 0 is not produced.
            s = highest > back ? highest - back : 1;
        }
        ASSERT_EQ(w.check(s), modelCheck(s)) << "round " << round << " sequence " << s;
        if (!modelCheck(s)) {
            w.accept(s);
            seen.insert(s);
            highest = std::max(highest, s);
        }
        ASSERT_EQ(w.highestSequence(), highest);
        // Probe every distance in the window now and then.
        if (round % 97 == 0) {
            // Goes a few distances past 1023 to cover the far edge, and stops before sequence 0.
            for (std::uint64_t d = 0; d < 1030 && d < highest; ++d)
                ASSERT_EQ(w.check(highest - d), modelCheck(highest - d)) << "distance " << d;
        }
    }
}

}  // namespace
}  // namespace vxl
