#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/MainLoop.h"
#include "common/Scheduler.h"
#include "common/SerialQueue.h"
#include "common/Thread.h"
#include "common/ThreadPool.h"
#include "common/testing/ThreadWakes.h"
#include "common/testing/WaitFor.h"

using namespace std::chrono_literals;

namespace common {
namespace {

TEST(SerialQueue, RunsTasksInOrderOnItsNamedThread) {
    std::vector<int> order;
    std::string name;
    {
        SerialQueue q("udp.47998");
        for (int i = 0; i < 100; ++i) q.post([&order, i] { order.push_back(i); });
        q.sync([&] { name = currentThreadName(); });
    }
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(name, "udp.47998");
}

TEST(SerialQueue, SyncFromInsideRunsInlineAndFromOutsideWaits) {
    SerialQueue q("q");
    std::atomic<bool> inner{false};
    bool outerSawInner = false;
    q.sync([&] {
        EXPECT_TRUE(q.runsTasksInCurrentSequence());
        q.sync([&] { inner = true; });  // would deadlock if it were queued
        outerSawInner = inner;
    });
    EXPECT_TRUE(outerSawInner);
    EXPECT_FALSE(q.runsTasksInCurrentSequence());
    EXPECT_EQ(q.syncResult([] { return 41 + 1; }), 42);
}

TEST(SerialQueue, DestructionRunsWhatWasPosted) {
    std::atomic<int> ran{0};
    {
        SerialQueue q("drain");
        q.post([&] { std::this_thread::sleep_for(20ms); ++ran; });
        q.post([&] { ++ran; });
    }
    EXPECT_EQ(ran, 2);
}

// The last owner of a queue may be one of its own tasks (an object that keeps
// its queue and is released there). The task finishes, and the thread ends.
TEST(SerialQueue, AQueueReleasedByItsOwnTaskFinishesThatTaskAndItsThreadEnds) {
    for (int round = 0; round < 2; ++round) {  // the second finds the first's thread to join
        auto q = std::make_shared<SerialQueue>("self.release");
        std::atomic<bool> released{false};
        std::atomic<bool> finished{false};
        q->post([&released, &finished, q]() mutable {
            while (!released) std::this_thread::sleep_for(1ms);
            q.reset();  // the last owner
            finished = true;
        });
        q.reset();
        released = true;
        ASSERT_TRUE(testing::waitFor([&] { return finished.load(); }));
        EXPECT_TRUE(testing::waitFor([] { return testing::countThreadsNamed("self.release") == 0; }));
    }
}

TEST(SerialQueue, PostDelayedFollowsTheManualClock) {
    ManualClock clock;
    ManualScheduler scheduler(clock);
    SerialQueue q("later", scheduler);
    std::atomic<int> ran{0};
    Timer later = q.postDelayed(5s, [&] { ++ran; });
    clock.advance(4s);
    q.sync([] {});
    EXPECT_EQ(ran, 0);
    clock.advance(1s);
    q.sync([] {});
    EXPECT_EQ(ran, 1);
}

TEST(ManualScheduler, FiresTimersInDueOrderAtTheirOwnTime) {
    ManualClock clock;
    ManualScheduler s(clock);
    const auto start = clock.now();
    std::vector<std::pair<std::string, Duration>> fired;
    auto note = [&](std::string what) { return [&, what] { fired.emplace_back(what, clock.now() - start); }; };
    s.after(3s, note("c"));
    s.after(1s, note("a"));
    auto tick = s.every(2s, note("tick"));
    s.after(2s, note("b"));
    clock.advance(5s);
    const std::vector<std::pair<std::string, Duration>> expected = {
        {"a", 1s}, {"tick", 2s}, {"b", 2s}, {"c", 3s}, {"tick", 4s}};
    EXPECT_EQ(fired, expected);
    s.cancel(tick);
    clock.advance(10s);
    EXPECT_EQ(fired.size(), expected.size());
    EXPECT_EQ(s.pending(), 0u);
}

TEST(ManualScheduler, TimersAddedWhileFiringAndCancelledByRaii) {
    ManualClock clock;
    ManualScheduler s(clock);
    int chained = 0;
    std::function<void()> again = [&] {
        if (++chained < 3) s.after(1s, again);
    };
    s.after(1s, again);
    clock.advance(10s);
    EXPECT_EQ(chained, 3);

    int ran = 0;
    {
        Timer t = Timer::after(s, 1s, [&] { ++ran; });
    }
    clock.advance(2s);
    EXPECT_EQ(ran, 0);
    s.after(0s, [&] { ++ran; });
    s.runDue();
    EXPECT_EQ(ran, 1);
}

TEST(ManualScheduler, ATimerCancelledByAnotherDueAtTheSameMomentNeverRuns) {
    ManualClock clock;
    ManualScheduler s(clock);
    int firstRan = 0, secondRan = 0;
    Scheduler::TimerId second = 0;
    s.after(1s, [&] {
        ++firstRan;
        s.cancel(second);
    });
    second = s.after(1s, [&] { ++secondRan; });
    clock.advance(1s);
    EXPECT_EQ(firstRan, 1);
    EXPECT_EQ(secondRan, 0);
}

// The system scheduler takes due runs out of its table and hands them to the
// pool; a cancel in between must still stop them.
TEST(TimerTable, ARunTakenButNotStartedDoesNotStartAfterCancel) {
    TimerTable table;
    const auto now = std::chrono::steady_clock::now();
    int oneShot = 0, repeating = 0;
    const auto a = table.add(now, Duration::zero(), Duration::zero(), [&] { ++oneShot; });
    const auto b = table.add(now, 1s, Duration::zero(), [&] { ++repeating; });
    auto due = table.takeDue(now);
    ASSERT_EQ(due.size(), 2u);
    table.cancel(a);
    table.cancel(b);
    for (auto& run : due) run.run();
    EXPECT_EQ(oneShot, 0);
    EXPECT_EQ(repeating, 0);
    EXPECT_EQ(table.size(), 0u);

    // Not cancelled: runs.
    table.add(now, Duration::zero(), Duration::zero(), [&] { ++oneShot; });
    for (auto& run : table.takeDue(now)) run.run();
    EXPECT_EQ(oneShot, 1);
}

TEST(SystemScheduler, FiresOnceAndRepeatsUntilCancelled) {
    std::atomic<int> once{0}, repeat{0};
    systemScheduler().after(10ms, [&] { ++once; });
    auto id = systemScheduler().every(5ms, [&] { ++repeat; }, 1ms);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while ((once == 0 || repeat < 3) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    systemScheduler().cancel(id);
    EXPECT_EQ(once, 1);
    EXPECT_GE(repeat, 3);
    std::this_thread::sleep_for(30ms);  // a run already handed to the pool may still land
    const int after = repeat;
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(repeat, after);
}

// Deadlines pushed on (a timer added later than the one the timer thread
// waits for) do not wake it; a timer added sooner does, and fires on time.
TEST(SystemScheduler, ATimerLaterThanTheNextOneDoesNotWakeTheTimerThread) {
    std::atomic<int> soon{0};
    auto far = systemScheduler().after(30s, [] {});
    std::this_thread::sleep_for(20ms);  // the thread waits for it, or for one sooner
    const long before = testing::threadWakes("timers");
    for (int i = 0; i < 100; ++i) {
        systemScheduler().cancel(systemScheduler().after(40s + i * 1ms, [] {}));
        std::this_thread::sleep_for(1ms);  // the thread would be back waiting before the next
    }
    std::this_thread::sleep_for(20ms);
    // Other tests' timers may still come due meanwhile; a wake for each
    // added timer would be 100.
    EXPECT_LT(testing::threadWakes("timers") - before, 10);

    systemScheduler().after(5ms, [&] { ++soon; });
    EXPECT_TRUE(testing::waitFor([&] { return soon.load() == 1; }, 2s));
    systemScheduler().cancel(far);
}

TEST(SystemScheduler, ARunnersTimerIsPostedFromTheTimerThreadAPlainOneRunsOnThePool) {
    std::mutex mutex;
    std::vector<std::string> where;
    auto note = [&](const std::string& what) {
        std::lock_guard lock(mutex);
        where.push_back(what + " " + currentThreadName());
    };
    SerialQueue queue("sched.test");
    systemScheduler().after(1ms, [&] { note("plain"); });
    systemScheduler().forwardAfter(1ms, [&] { note("forward"); });
    auto timer = queue.postDelayed(1ms, [&] { note("runner"); });
    ASSERT_TRUE(testing::waitFor([&] {
        std::lock_guard lock(mutex);
        return where.size() == 3;
    }));
    std::sort(where.begin(), where.end());
    EXPECT_EQ(where, (std::vector<std::string>{"forward timers", "plain global", "runner sched.test"}));
}

TEST(ThreadPool, GrowsWhenTasksWaitForEachOther) {
    ThreadPool pool("pool", 1, 8);
    // Each task waits for the next one: a fixed pool of one would hang.
    std::atomic<int> arrived{0};
    TaskGroup group;
    for (int i = 0; i < 4; ++i) {
        group.async(pool, [&] {
            ++arrived;
            while (arrived < 4) std::this_thread::sleep_for(1ms);
        });
    }
    EXPECT_TRUE(group.wait(5s));
    EXPECT_GE(pool.threadCount(), 1u);
}

TEST(ThreadPool, ThreadsOfABurstRetireWhileSmallTasksKeepComing) {
    // What the tasks touch outlives the pool, which runs what is still queued
    // as it goes.
    std::atomic<bool> release{false};
    std::atomic<int> started{0};
    std::atomic<int> ticks{0};
    // A real idle time is what is tested here, so it is short.
    ThreadPool pool("pool", 2, 64, 150ms);
    TaskGroup burst;
    for (int i = 0; i < 30; ++i) {
        burst.async(pool, [&] {
            ++started;
            while (!release) std::this_thread::sleep_for(1ms);
        });
    }
    ASSERT_TRUE(common::testing::waitFor([&] { return started == 30; }, 5000ms));
    EXPECT_GE(pool.threadCount(), 30u);
    release = true;
    ASSERT_TRUE(burst.wait(5s));

    // Timer-like traffic: a tiny task every 2 ms, far more often than the
    // idle time. The surplus threads still end.
    const auto until = std::chrono::steady_clock::now() + 4s;
    while (pool.threadCount() > 3 && std::chrono::steady_clock::now() < until) {
        pool.async([&] { ++ticks; });
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_LE(pool.threadCount(), 3u);
    EXPECT_GT(ticks.load(), 0);
}

TEST(TaskGroup, WaitTimesOutWhileWorkIsInFlight) {
    TaskGroup group;
    std::atomic<bool> release{false};
    group.async([&] { while (!release) std::this_thread::sleep_for(1ms); });
    EXPECT_FALSE(group.wait(30ms));
    EXPECT_EQ(group.inFlight(), 1u);
    release = true;
    EXPECT_TRUE(group.wait(5s));
    group.enter();
    group.leave();
    EXPECT_TRUE(group.wait(0ms));
}

TEST(MainLoop, RunsPostedWorkInOrderIncludingWhileAModalWaits) {
    MainLoop loop;
    std::vector<int> order;
    bool answered = false;
    loop.post([&] { order.push_back(1); });
    std::thread other([&] {
        loop.post([&] { order.push_back(2); });
        loop.post([&] { answered = true; });
    });
    // A modal prompt: waits for its answer while posted work keeps running.
    EXPECT_TRUE(loop.runUntil([&] { return answered; }, 5s));
    other.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_TRUE(loop.runsTasksInCurrentSequence());
    EXPECT_FALSE(loop.runUntil([] { return false; }, 20ms));
}

TEST(MainLoop, PumpsForASliceAndStops) {
    MainLoop loop;
    int ran = 0;
    for (int i = 0; i < 3; ++i) loop.post([&] { ++ran; });
    EXPECT_EQ(loop.runFor(20ms), 3u);
    EXPECT_EQ(ran, 3);

    std::thread stopper([&] {
        loop.post([&] { ++ran; });
        loop.stop();
    });
    loop.run();
    stopper.join();
    loop.runPending();
    EXPECT_EQ(ran, 4);
}

TEST(MainLoop, AWaitLooksAtItsConditionOnlyWhenSomethingHappens) {
    MainLoop loop;
    // Nothing is posted and nothing wakes the loop: the condition is looked
    // at once, on entry, however long the wait lasts.
    int looks = 0;
    EXPECT_FALSE(loop.runUntil([&] { return ++looks, false; }, 200ms));
    EXPECT_EQ(looks, 1);

    // A task is one more look; a wake made by the task asks for nothing more
    // than the look after it.
    looks = 0;
    loop.post([&] { loop.wake(); });
    EXPECT_FALSE(loop.runUntil([&] { return ++looks, false; }, 50ms));
    EXPECT_EQ(looks, 2);
}

TEST(MainLoop, AConditionMadeTrueOnAnotherThreadEndsTheWaitWhenTheLoopIsWoken) {
    for (int round = 0; round < 20; ++round) {
        MainLoop loop;
        std::atomic<bool> answered{false};
        std::atomic<int> looks{0};
        std::thread other([&] {
            // Half of the rounds answer while the loop waits, the others
            // possibly before it first looks: the wake is not lost either way.
            if (round % 2 == 0) {
                while (looks.load() == 0) looks.wait(0);
            }
            answered = true;
            loop.wake();
        });
        // No timeout: a lost wake would hang here (and the test time out).
        EXPECT_TRUE(loop.runUntil([&] {
            looks.fetch_add(1);
            looks.notify_all();
            return answered.load();
        }));
        other.join();
        EXPECT_LE(looks.load(), 2) << round;
    }
}

TEST(MainLoop, AStopFromAnotherThreadEndsARunThatWaits) {
    MainLoop loop;
    std::atomic<bool> running{false};
    loop.post([&] {
        running = true;
        running.notify_all();
    });
    std::thread stopper([&] {
        running.wait(false);
        loop.stop();
    });
    loop.run();
    stopper.join();
    EXPECT_TRUE(running.load());
}

TEST(MainLoop, AnOutsidePumpIsAskedOncePerBatchAndNeverAfterItLetGo) {
    MainLoop loop;
    // Work queued before the pump is there asks at once.
    loop.post([] {});
    int asks = 0;
    loop.setPumpRequest([&] { ++asks; });
    EXPECT_EQ(asks, 1);
    // More work before the pump ran asks nothing more; its run takes it all.
    std::thread poster([&] {
        loop.post([] {});
        loop.post([] {});
    });
    poster.join();
    EXPECT_EQ(asks, 1);
    EXPECT_EQ(loop.runPending(), 3u);
    // Work posted by a task while the pump runs asks for the next run.
    loop.post([&] { loop.post([] {}); });
    EXPECT_EQ(asks, 2);
    EXPECT_EQ(loop.runPending(), 1u);
    EXPECT_EQ(asks, 3);
    EXPECT_EQ(loop.runPending(), 1u);

    loop.setPumpRequest(nullptr);
    loop.post([] {});
    EXPECT_EQ(asks, 3);
    EXPECT_EQ(loop.runPending(), 1u);
}

TEST(WallTime, HoldsWhatTheWallClockCanAndRefusesTheRest) {
    using namespace std::chrono;
    const sys_seconds y2026 = sys_days{year{2026} / 1 / 1};
    ASSERT_TRUE(wallTime(y2026));
    EXPECT_EQ(*wallTime(y2026), time_point_cast<WallTime::duration>(y2026));
    EXPECT_TRUE(wallTime(sys_days{year{1700} / 1 / 1}));
    for (const int y : {1013, 1600, 2300, 8040, 9999}) {
        EXPECT_FALSE(wallTime(sys_days{year{y} / 1 / 1})) << y;
    }
}

}  // namespace
}  // namespace common
