/*
 * Plays scripted looks through the gate with made-up times, states and signature answers, so five
 * minutes pass without any waiting. Each script lists the full decision expected at every look,
 * including the length of the wait, and so pins the back-off step along with the reason. Scripts
 * played on the same gate continue from its state, with times counted from the same start.
 */
#include "WatchdogCore/LaunchGate.h"

#include <gtest/gtest.h>

#include <vector>

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// F and G differ by a single byte, which is enough to make the fingerprints unequal.
const FolderState F = FolderState::present({100, 3, std::chrono::system_clock::time_point(1s)});
const FolderState G = FolderState::present({101, 3, std::chrono::system_clock::time_point(1s)});
const FolderState missing = FolderState::missing();
const FolderState noExe = FolderState::noExecutable();

GateDecision wait(double s, std::string_view reason) {
    return GateDecision::wait(s, std::string(reason));
}

// One look: when (seconds from the start), what the folder is, what the
// signature callback answers (nothing: it must not be called) and what the
// gate must decide.
struct Look {
    double at;
    FolderState state;
    std::optional<bool> signature;
    GateDecision expected;
};

void play(LaunchGate& gate, const std::vector<Look>& looks) {
    // Far enough from the clock's zero that a look at -1000 s is still a valid, positive time.
    const common::SteadyTime start{std::chrono::hours(1000)};
    for (std::size_t i = 0; i < looks.size(); ++i) {
        const auto& look = looks[i];
        int calls = 0;
        const auto now = start + std::chrono::duration_cast<common::Duration>(std::chrono::duration<double>(look.at));
        // A call the script doesn't expect is answered with false and shows up in the count below.
        const auto decision = gate.check(now, look.state, [&] {
            ++calls;
            return look.signature.value_or(false);
        });
        EXPECT_EQ(decision, look.expected)
            << "look " << i << " (" << decision.reason << ", " << decision.seconds << ")";
        // Exactly one call when an answer is scripted, none otherwise: the signature must not be
        // checked on a first or changed sighting.
        EXPECT_EQ(calls, look.signature ? 1 : 0) << "look " << i;
    }
}

// After the open at 2 s, the same F at 60 s is a first sighting again. G at 62 s replaces F as the
// fingerprint to match, so a single further equal look at 66 s is enough to open.
TEST(LaunchGate, OpensOnlyAfterTwoEqualLooksAndAPassingSignature) {
    LaunchGate gate;
    play(gate, {
                   {0, F, {}, wait(2, GateReason::checking)},
                   {2, F, true, GateDecision::open()},
                   // The open started the back-off over.
                   {60, F, {}, wait(2, GateReason::checking)},
                   {62, G, {}, wait(4, GateReason::stillBeingWritten)},
                   {66, G, true, GateDecision::open()},
               });
}

// Each failure makes the next F a first sighting, so `checking` and `badSignature` alternate while
// the waits run 2, 4, 8, 16, 30. The look without an executable at 90 s also drops the
// fingerprint: G, seen at 60 s, starts over at 120 s.
TEST(LaunchGate, ABadSignatureForgetsTheFingerprintAndTheWaitsGrowTo30Seconds) {
    LaunchGate gate;
    play(gate, {
                   {0, F, {}, wait(2, GateReason::checking)},
                   {2, F, false, wait(4, GateReason::badSignature)},
                   {6, F, {}, wait(8, GateReason::checking)},
                   {14, F, false, wait(16, GateReason::badSignature)},
                   {30, F, {}, wait(30, GateReason::checking)},
                   {60, G, {}, wait(30, GateReason::stillBeingWritten)},
                   {90, noExe, {}, wait(30, GateReason::noExecutable)},
                   {120, G, {}, wait(30, GateReason::checking)},
                   {150, G, true, GateDecision::open()},
               });
}

// The limit is inclusive: 299.9 s still waits, 300 s gives up. Three waits came before, so the
// first one after the folder's return is the fourth, 16 s.
TEST(LaunchGate, GivesUpAfterFiveMinutesMissingAndWakesWhenTheFolderIsBack) {
    LaunchGate gate;
    play(gate, {
                   {0, missing, {}, wait(2, GateReason::missing)},
                   {100, missing, {}, wait(4, GateReason::missing)},
                   {299.9, missing, {}, wait(8, GateReason::missing)},
                   {300, missing, {}, GateDecision::giveUp()},
               });
    EXPECT_TRUE(gate.gaveUp());
    // Giving up and idling leave the back-off where it was.
    play(gate, {{310, missing, {}, GateDecision::idle()}, {900, F, {}, wait(16, GateReason::checking)}});
    EXPECT_FALSE(gate.gaveUp());

    // A reset keeps the verdict: the folder is still gone.
    LaunchGate gone;
    // Two looks are enough, since the limit measures the time between them and not how many there
    // were.
    play(gone, {{0, missing, {}, wait(2, GateReason::missing)}, {300, missing, {}, GateDecision::giveUp()}});
    gone.reset();
    EXPECT_TRUE(gone.gaveUp());
    // The reset put the waits back to 2 s, but only the folder's return, even without its program,
    // clears the give-up.
    play(gone, {{301, missing, {}, GateDecision::idle()}, {302, noExe, {}, wait(2, GateReason::noExecutable)}});
    EXPECT_FALSE(gone.gaveUp());
}

// The look at 200 s ends the first run, so the second counts from 250 s: 450 s is 200 s into it,
// and 550 s reaches 300. The look at -1000 s gives -1250 s and leaves the start of the run alone.
TEST(LaunchGate, TheMissingClockRunsOnlyThroughAnUnbrokenRun) {
    LaunchGate gate;
    play(gate, {
                   {0, missing, {}, wait(2, GateReason::missing)},
                   {200, noExe, {}, wait(4, GateReason::noExecutable)},
                   {250, missing, {}, wait(8, GateReason::missing)},
                   {450, missing, {}, wait(16, GateReason::missing)},
                   // A clock that went backwards gives a wait, never a give-up.
                   {-1000, missing, {}, wait(30, GateReason::missing)},
                   {550, missing, {}, GateDecision::giveUp()},
               });

    // A reset stops it as well, and forgets a fingerprint seen before.
    LaunchGate reset;
    play(reset, {{0, missing, {}, wait(2, GateReason::missing)}, {10, F, {}, wait(4, GateReason::checking)}});
    reset.reset();
    // F was seen at 10 s, yet after the reset it is a first sighting. The missing run counts from
    // 20 s, so 319 s is one second short of the limit.
    play(reset, {{12, F, {}, wait(2, GateReason::checking)},
                 {20, missing, {}, wait(4, GateReason::missing)},
                 {319, missing, {}, wait(8, GateReason::missing)},
                 {320, missing, {}, GateDecision::giveUp()}});
}

}  // namespace
}  // namespace tolvane
