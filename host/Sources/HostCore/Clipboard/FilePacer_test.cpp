/*
 * Drives FilePacer with chosen verdicts on a manual clock, so that rates, good counts and waits
 * come out the same at every run. The fixture's feed() and goods() bring the pacer to a known
 * rate, and the tests then check the rate, the count, the returned wait or the log lines. A log
 * capture made after the setup verdicts sees just the steps under test.
 */
#include "HostCore/Clipboard/FilePacer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Log.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using Verdict = QualityController::Verdict;

const Verdict bad = Verdict::bad(QualityReason::loss);
const Verdict good = Verdict::good();
const Verdict neither = Verdict::neither();

// The clock is declared before the pacer because the pacer keeps a reference to it and reads it
// while being constructed.
struct PacerTest : ::testing::Test {
    common::ManualClock clock;
    FilePacer pacer{clock};

    void feed(const std::vector<Verdict>& verdicts) {
        for (const auto& v : verdicts) pacer.report(v);
    }
    void goods(int n) {
        for (int i = 0; i < n; ++i) pacer.report(good);
    }
};

TEST_F(PacerTest, BadVerdictsStepTheRateDownToTheFloor) {
    Log::Capture log;
    const std::vector<double> ladder = {20e6, 10e6, 5e6, 2.5e6, 2e6, 2e6};
    for (const double expected : ladder) {
        pacer.report(bad);
        ASSERT_TRUE(pacer.rate());
        EXPECT_DOUBLE_EQ(*pacer.rate(), expected);
    }
    EXPECT_TRUE(log.contains("info [files] picture is struggling; file transfers slowed to 20 MB/s"));
    EXPECT_TRUE(log.contains("info [files] picture is struggling; file transfers slowed to 2 MB/s"));
    // 2.5 MB/s shows as 2; the step at the floor logs nothing.
    EXPECT_EQ(log.count("slowed to 2 MB/s"), 2u);
    EXPECT_EQ(log.count("slowed to"), 5u);
}

TEST_F(PacerTest, BadVerdictAtTheFloorResetsTheGoodCount) {
    // Five bad verdicts from unlimited reach the floor: 20, 10, 5, 2.5 and 2 MB/s.
    feed({bad, bad, bad, bad, bad});
    goods(3);
    EXPECT_EQ(pacer.clean(), 3);
    Log::Capture log;
    pacer.report(bad);
    EXPECT_EQ(pacer.clean(), 0);
    EXPECT_DOUBLE_EQ(*pacer.rate(), 2e6);
    EXPECT_EQ(log.count("[files]"), 0u);
}

TEST_F(PacerTest, FiveGoodVerdictsDoubleTheRateAndNeitherDoesNotBreakTheRun) {
    pacer.report(bad);  // 20
    pacer.report(bad);  // 10
    Log::Capture log;
    goods(4);
    // The count stands at 4 and a neither verdict leaves it there, so the next good one completes
    // the run of five.
    pacer.report(neither);
    EXPECT_DOUBLE_EQ(*pacer.rate(), 10e6);
    pacer.report(good);
    EXPECT_DOUBLE_EQ(*pacer.rate(), 20e6);
    EXPECT_EQ(pacer.clean(), 0);
    EXPECT_TRUE(log.contains("info [files] file transfers back up to 20 MB/s"));
}

TEST_F(PacerTest, ABadVerdictInsideTheRunHalvesAndRestartsIt) {
    pacer.report(bad);  // 20
    goods(4);
    pacer.report(bad);  // 10
    pacer.report(good);
    EXPECT_DOUBLE_EQ(*pacer.rate(), 10e6);
    EXPECT_EQ(pacer.clean(), 1);
}

TEST_F(PacerTest, DoublingFromTheFloorReachesFullSpeed) {
    feed({bad, bad, bad, bad, bad});  // 2 MB/s
    Log::Capture log;
    for (const double expected : {4e6, 8e6, 16e6, 32e6, 64e6, 128e6}) {
        goods(5);
        ASSERT_TRUE(pacer.rate());
        EXPECT_DOUBLE_EQ(*pacer.rate(), expected);
    }
    // Doubling 128 MB/s gives 256, past the 160 of unlimitedFrom, so the limit is dropped instead
    // of raised.
    goods(5);
    EXPECT_FALSE(pacer.rate());
    EXPECT_TRUE(log.contains("info [files] file transfers back up to 128 MB/s"));
    EXPECT_TRUE(log.contains("info [files] file transfers at full speed again"));
}

TEST_F(PacerTest, GoodVerdictsWhileUnlimitedAreIgnored) {
    goods(50);
    EXPECT_EQ(pacer.clean(), 0);
    pacer.report(bad);
    EXPECT_DOUBLE_EQ(*pacer.rate(), 20e6);
}

TEST_F(PacerTest, TakeChargesTheSharedBudget) {
    EXPECT_EQ(pacer.take(1'000'000), 0.0);  // unlimited
    feed({bad, bad});                        // 10 MB/s
    clock.advance(10s);
    // 1 MB at 10 MB/s takes 0.1 s, less 0.05 s of slack. The clock stands still, so the second
    // booking ends 0.2 s ahead and waits 0.15 s.
    EXPECT_NEAR(pacer.take(1'000'000), 0.05, 1e-9);
    EXPECT_NEAR(pacer.take(1'000'000), 0.15, 1e-9);
    // A long pause saves nothing up: the first 50 ms of bytes go at once.
    clock.advance(60s);
    // 0.5 MB takes 0.05 s, just what the slack covers.
    EXPECT_EQ(pacer.take(500'000), 0.0);
    EXPECT_NEAR(pacer.take(500'000), 0.05, 1e-9);
}

TEST_F(PacerTest, ResetLiftsTheLimit) {
    feed({bad, good, good});
    pacer.reset();
    EXPECT_FALSE(pacer.rate());
    EXPECT_EQ(pacer.clean(), 0);
    EXPECT_EQ(pacer.take(1 << 20), 0.0);
}

}  // namespace
}  // namespace tolvane
