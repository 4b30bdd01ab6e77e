/*
 * Drives ScreenLock with a manual clock and a simulated source whose reading and notice are set
 * separately, so a test can lose a notice or send it ahead of the poll. The fixture's advance()
 * moves the time and then drains the sequence, so the polls that fell due have finished before the
 * next check. HeldLockState stops a read half-way, which lets the lock be destroyed during a poll.
 * The last tests cover UserActivity, which is given its times as plain seconds.
 */
#include "HostCore/System/ScreenLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "HostCore/System/UserActivity.h"
#include "Platform/sim/SimPowerAssertions.h"
#include "Platform/sim/SimScreenLock.h"
#include "common/Log.h"
#include "common/testing/WaitFor.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// The lock is declared last and so destroyed first: it cancels its poll while the scheduler and
// clock still exist.
struct ScreenLockFixture {
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    std::shared_ptr<platform::SimScreenLockState> state = std::make_shared<platform::SimScreenLockState>();
    ScreenLock lock;
    ScreenLockFixture() { lock.setSource(state); }
    // Moves the clock and lets the lock's sequence run the polls that fell due.
    void advance(common::Duration d) {
        clock.advance(d);
        lock.drain();
    }
};

TEST(ScreenLock, StartReadsTheStateOnceAndPollsEveryTwoSeconds) {
    ScreenLockFixture f;
    f.state->setLocked(true);
    Log::Capture capture;
    f.lock.start(f.scheduler);
    // The second start returns before it reads or posts anything, hence one pending timer and one
    // read below.
    f.lock.start(f.scheduler);
    EXPECT_TRUE(f.lock.isLocked());
    EXPECT_EQ(f.scheduler.pending(), 1u);
    EXPECT_EQ(f.state->reads(), 1);
    EXPECT_TRUE(capture.contains("info [lock] the screen is locked"));

    int calls = 0;
    f.lock.watch([&](bool locked) {
        ++calls;
        EXPECT_FALSE(locked);
    });
    // An unlock whose notice was lost: the poll finds it.
    f.state->setLocked(false);
    // 1900 ms is just short of the poll at 2000 ms, so the old state must still stand; the next
    // 100 ms reach it.
    f.advance(1900ms);
    EXPECT_TRUE(f.lock.isLocked());
    f.advance(100ms);
    EXPECT_FALSE(f.lock.isLocked());
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(capture.contains("info [lock] the screen unlocked"));
    // This poll reads unlocked again, equal to the reading before, and calls nobody.
    f.advance(2s);
    EXPECT_EQ(calls, 1);
}

TEST(ScreenLock, NoticeThenPollOfTheSameChangeCallsOnce) {
    ScreenLockFixture f;
    f.lock.start(f.scheduler);
    int calls = 0;
    f.lock.watch([&](bool) { ++calls; });
    Log::Capture capture;
    f.state->setLocked(true);
    f.state->notice(true);
    // The notice has already set the state. The poll still sees a new reading, but setLocked finds
    // the flag equal and drops it.
    f.advance(2s);
    EXPECT_TRUE(f.lock.isLocked());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(capture.count("the screen locked"), 1u);
}

TEST(ScreenLock, UnchangedReadingLeavesAStateSetOtherwise) {
    ScreenLockFixture f;
    f.lock.start(f.scheduler);
    f.lock.setLocked(true);
    // The readings stay unlocked, as at start, so the poll does not undo the lock that was set
    // directly.
    f.advance(4s);
    EXPECT_TRUE(f.lock.isLocked());
    // The reading goes to locked, which matches the state, and then back to unlocked, which
    // differs from it and clears it.
    f.state->setLocked(true);
    f.advance(2s);
    f.state->setLocked(false);
    f.advance(2s);
    EXPECT_FALSE(f.lock.isLocked());
}

TEST(ScreenLock, UnreadableSessionCountsAsUnlocked) {
    ScreenLockFixture f;
    f.state->setSession(std::nullopt);
    f.lock.start(f.scheduler);
    EXPECT_FALSE(f.lock.isLocked());
    // A session that is there but has no lock value counts as unlocked too.
    f.state->setSession(platform::ScreenLockState::Session{std::nullopt, true});
    f.advance(2s);
    EXPECT_FALSE(f.lock.isLocked());
}

TEST(ScreenLock, TokensCountUpAndUnwatchRemovesOne) {
    ScreenLock lock;
    std::vector<int> called;
    EXPECT_EQ(lock.watch([&](bool) { called.push_back(1); }), 1u);
    EXPECT_EQ(lock.watch([&](bool) { called.push_back(2); }), 2u);
    EXPECT_EQ(lock.watch([&](bool) { called.push_back(3); }), 3u);
    lock.unwatch(2);
    // An unknown token is ignored and leaves the other watchers in place.
    lock.unwatch(99);
    lock.setLocked(true);
    EXPECT_EQ(called, (std::vector<int>{1, 3}));
    // A watcher may unwatch itself without deadlock.
    std::uint64_t token = 0;
    // The token is captured by reference because it is known only after watch() returns, which is
    // before the first change can call the watcher.
    token = lock.watch([&](bool) { lock.unwatch(token); });
    lock.setLocked(false);
    lock.setLocked(true);
    // Watchers 1 and 3 heard three changes each: 2 + 2 + 2 = 6.
    EXPECT_EQ(called.size(), 6u);
}

// A lock source whose next read can be held, to stop a poll half-way.
class HeldLockState final : public platform::ScreenLockState {
public:
    std::optional<Session> currentSession() const override {
        // The exchange clears the flag, so one read is held and later ones pass; a second
        // set_value on the same promise would throw.
        if (hold.exchange(false)) {
            entered.set_value();
            release.wait();
        }
        return Session{true, true};
    }
    void setNoticeHandler(std::function<void(bool)>) override {}
    mutable std::atomic<bool> hold{false};
    mutable std::promise<void> entered;
    std::shared_future<void> release;
};

// The screen lock goes while a poll is under way on its sequence: the poll
// ends without calling its watchers, and the state goes with it.
TEST(ScreenLock, APollUnderWayWhenTheLockGoesLeavesItAlone) {
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    auto state = std::make_shared<HeldLockState>();
    std::promise<void> open;
    state->release = open.get_future().share();
    auto lock = std::make_unique<ScreenLock>();
    lock->setSource(state);
    lock->start(scheduler);
    std::atomic<int> calls{0};
    lock->watch([&](bool) { ++calls; });
    // Set after start(), whose own read runs on this thread and would otherwise wait for a release
    // that comes further down.
    state->hold = true;
    clock.advance(ScreenLock::pollInterval);
    // Returns once the poll is inside its read, so the reset below surely meets a poll under way.
    state->entered.get_future().wait();
    // This must return while the poll is still held, since the line after it is what frees the
    // poll.
    lock.reset();
    open.set_value();
    // The poll held the state, and the state the source, until it ended.
    EXPECT_TRUE(common::testing::waitFor([&] { return state.use_count() == 1; }));
    EXPECT_EQ(calls, 0);
}

TEST(UserActivity, DeclaresAtMostEveryFiveSeconds) {
    std::vector<std::uint32_t> seen;
    UserActivity activity([&](std::uint32_t& id) {
        seen.push_back(id);
        id = 7;
        return common::Status();
    });
    struct Case {
        double now;
        bool declared;
    };
    // The five seconds count from the last declaration: after 0, 4.9 is too early and 5 is just
    // enough; 12 is 7 s after 5.
    const Case cases[] = {{0, true}, {1, false}, {4.9, false}, {5, true}, {12, true}};
    for (const auto& c : cases) EXPECT_EQ(activity.note(c.now), c.declared) << c.now;
    // The first call is handed 0; the 7 it writes is kept and handed back on the later calls.
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{0, 7, 7}));
    EXPECT_EQ(activity.assertion(), 7u);
}

TEST(UserActivity, FailingDeclarationIsWarnedOncePerObject) {
    Log::Capture capture;
    UserActivity activity([](std::uint32_t&) { return common::Status::permissionDenied("the screen saver said no"); });
    // The times are 0, 10, 20 and 30 s, far enough apart that the five-second limit is not what
    // keeps the warning to one.
    for (int i = 0; i < 4; ++i) activity.note(i * 10.0);
    EXPECT_EQ(capture.count("could not declare user activity (the screen saver said no); the screen saver may start "
                            "mid-session"),
              1u);
}

TEST(UserActivity, DeclaresThroughThePowerAssertionsItWasGivenAndReleasesAtTheEnd) {
    auto power = std::make_shared<platform::SimPowerAssertions>();
    UserActivity activity(power);
    EXPECT_TRUE(activity.note(100));
    EXPECT_EQ(power->declarations(), 1);
    EXPECT_NE(activity.assertion(), 0u);
    activity.end();
    EXPECT_EQ(activity.assertion(), 0u);
}

}  // namespace
}  // namespace tolvane
