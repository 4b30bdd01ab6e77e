#include "common/TaskRunner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/MainLoop.h"
#include "common/OneShotEvent.h"
#include "common/SerialQueue.h"
#include "common/ThreadPool.h"

namespace common {
namespace {

using namespace std::chrono_literals;

// Blocks a runner until released.
struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    void release() { open.set_value(); }
};

// Runs on a SerialQueue and says when something was posted to it, so that a
// test can see the moment a timer's run is queued behind a busy task.
class ObservedRunner final : public TaskRunner {
public:
    ObservedRunner() : queue_("observed") {}
    ~ObservedRunner() override { retire(); }
    void post(Task task) override {
        queue_.post(std::move(task));
        std::lock_guard lock(mutex_);
        ++posts_;
        posted_.notify_all();
    }
    bool runsTasksInCurrentSequence() const override { return queue_.runsTasksInCurrentSequence(); }
    Scheduler& scheduler() const override { return systemScheduler(); }
    void waitForPosts(int n) {
        std::unique_lock lock(mutex_);
        posted_.wait(lock, [&] { return posts_ >= n; });
    }
    void flush() { queue_.sync([] {}); }

private:
    SerialQueue queue_;
    std::mutex mutex_;
    std::condition_variable posted_;
    int posts_ = 0;
};

// The real scheduler fires the timer and posts its run while the runner is
// busy; the run is cancelled while it waits there, and must never start.
// Run under ThreadSanitizer as well (scripts/test.sh tsan).
TEST(TaskRunner, ATimerCancelledWhileItsRunIsQueuedNeverRuns) {
    for (int round = 0; round < 50; ++round) {
        ObservedRunner runner;
        Gate gate;
        std::atomic<int> ran{0};
        runner.post([f = gate.opened] { f.wait(); });
        Timer timer = runner.postDelayed(1ms, [&] { ++ran; });
        runner.waitForPosts(2);  // the run is queued behind the gate
        timer.cancel();
        gate.release();
        runner.flush();
        ASSERT_EQ(ran.load(), 0) << "round " << round;
    }
}

TEST(TaskRunner, ACancelOnTheRunnerItselfAlwaysWins) {
    for (int round = 0; round < 50; ++round) {
        ObservedRunner runner;
        std::atomic<int> ran{0};
        auto timer = std::make_shared<Timer>();
        std::promise<void> armed;
        Gate gate;
        runner.post([&, timer, f = gate.opened] {
            *timer = runner.postDelayed(1ms, [&] { ++ran; });
            armed.set_value();
            f.wait();
            timer->cancel();  // the run may already wait behind this task
        });
        armed.get_future().wait();
        runner.waitForPosts(2);
        gate.release();
        runner.flush();
        ASSERT_EQ(ran.load(), 0) << "round " << round;
    }
}

TEST(TaskRunner, ATimerThatIsNotCancelledRunsOnItsRunner) {
    SerialQueue queue("timer.owner");
    std::promise<bool> onQueue;
    Timer timer = queue.postDelayed(1ms, [&] { onQueue.set_value(queue.runsTasksInCurrentSequence()); });
    auto f = onQueue.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(f.get());
}

TEST(TaskRunner, RepeatingTicksDoNotPileUpOnABusyRunner) {
    ManualClock clock;
    ManualScheduler scheduler(clock);
    SerialQueue queue("busy", scheduler);
    Gate gate;
    std::atomic<int> ticks{0};
    queue.post([f = gate.opened] { f.wait(); });
    Timer timer = queue.postRepeating(1s, [&] { ++ticks; });
    for (int i = 0; i < 5; ++i) clock.advance(1s);  // five ticks while the queue is busy
    gate.release();
    queue.sync([] {});
    EXPECT_EQ(ticks, 1);
    clock.advance(1s);
    queue.sync([] {});
    EXPECT_EQ(ticks, 2);
    timer.cancel();
    clock.advance(1s);
    queue.sync([] {});
    EXPECT_EQ(ticks, 2);
}

TEST(TaskRunner, ATimerOfARunnerThatIsGoneIsDropped) {
    ManualClock clock;
    ManualScheduler scheduler(clock);
    int ran = 0;
    Timer timer;
    {
        SerialQueue queue("short", scheduler);
        timer = queue.postDelayed(1s, [&] { ++ran; });
    }
    clock.advance(2s);
    EXPECT_EQ(ran, 0);
}

TEST(TaskRunner, ADetachedDelayedTaskRunsOnItsRunnerAfterTheDelay) {
    ManualClock clock;
    ManualScheduler scheduler(clock);
    MainLoop loop(scheduler);
    std::vector<bool> runs;  // whether each run was on the loop
    loop.postDelayedDetached(800ms, [&] { runs.push_back(loop.runsTasksInCurrentSequence()); });
    clock.advance(799ms);
    loop.runPending();
    EXPECT_TRUE(runs.empty());
    clock.advance(1ms);
    EXPECT_TRUE(runs.empty());  // posted to the loop, not run on the scheduler's thread
    loop.runPending();
    EXPECT_EQ(runs, std::vector<bool>{true});
    clock.advance(10s);
    loop.runPending();
    EXPECT_EQ(runs.size(), 1u);
    EXPECT_EQ(scheduler.pending(), 0u);
}

TEST(TaskRunner, ADetachedDelayedTaskOfARunnerThatIsGoneIsDroppedAndReleased) {
    ManualClock clock;
    ManualScheduler scheduler(clock);
    int ran = 0;
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    {
        SerialQueue queue("short.detached", scheduler);
        queue.postDelayedDetached(1s, [&ran, held = std::move(held)] { ++ran; });
    }
    EXPECT_FALSE(watch.expired());  // kept until the delay has passed
    clock.advance(2s);
    EXPECT_EQ(ran, 0);
    EXPECT_TRUE(watch.expired());
}

TEST(TaskRunner, PostWithReplyAnswersOnTheRunnerThatAsked) {
    SerialQueue asker("asker");
    Sequence worker("worker");
    std::promise<std::pair<int, bool>> answer;
    asker.post([&] {
        worker.postWithReply([&] { return worker.runsTasksInCurrentSequence() ? 42 : -1; },
                             [&](int value) { answer.set_value({value, asker.runsTasksInCurrentSequence()}); });
    });
    auto f = answer.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    const auto [value, onAsker] = f.get();
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(onAsker);
}

TEST(TaskRunner, CurrentNamesTheRunnerOfTheTask) {
    EXPECT_EQ(TaskRunner::current(), nullptr);
    SerialQueue queue("current");
    TaskRunner* seen = nullptr;
    queue.sync([&] { seen = TaskRunner::current(); });
    EXPECT_EQ(seen, &queue);

    MainLoop loop;
    loop.post([&] { seen = TaskRunner::current(); });
    loop.runPending();
    EXPECT_EQ(seen, &loop);
    EXPECT_EQ(TaskRunner::current(), nullptr);
}

TEST(Sequence, RunsTasksInOrderOneAtATimeFromManyThreads) {
    ThreadPool pool("seq.pool", 4, 8);
    Sequence sequence("seq", pool);
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<int> order[4];
    std::vector<std::thread> posters;
    for (int p = 0; p < 4; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < 200; ++i) {
                sequence.post([&, p, i] {
                    if (inside.fetch_add(1) != 0) overlapped = true;
                    if (!sequence.runsTasksInCurrentSequence()) overlapped = true;
                    order[p].push_back(i);  // unguarded: the sequence is the guard
                    inside.fetch_sub(1);
                });
            }
        });
    }
    for (auto& t : posters) t.join();
    std::promise<void> drained;
    sequence.post([&] { drained.set_value(); });
    ASSERT_EQ(drained.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(sequence.runsTasksInCurrentSequence());
    for (const auto& list : order) {
        ASSERT_EQ(list.size(), 200u);
        for (int i = 0; i < 200; ++i) EXPECT_EQ(list[i], i);
    }
}

TEST(Sequence, RunHereOrPostRunsOnTheCallerWhileIdleAndQueuesBehindWorkOtherwise) {
    ThreadPool pool("here.pool", 2, 2);
    Sequence sequence("here", pool);
    std::vector<std::string> order;  // the sequence is the guard
    const auto caller = std::this_thread::get_id();

    // Idle: runs at once, here, as the sequence's task; what it posts follows
    // on the pool.
    std::promise<void> followed;
    sequence.runHereOrPost([&] {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        EXPECT_TRUE(sequence.runsTasksInCurrentSequence());
        order.push_back("here");
        sequence.post([&] {
            EXPECT_NE(std::this_thread::get_id(), caller);
            order.push_back("posted from it");
            followed.set_value();
        });
    });
    EXPECT_FALSE(sequence.runsTasksInCurrentSequence());
    ASSERT_EQ(followed.get_future().wait_for(10s), std::future_status::ready);

    // Busy: waits its turn behind the task that runs and the one queued.
    Gate gate;
    sequence.post([&, f = gate.opened] {
        f.wait();
        order.push_back("busy");
    });
    sequence.post([&] { order.push_back("queued"); });
    std::atomic<bool> ranHere{false};
    sequence.runHereOrPost([&] {
        ranHere = std::this_thread::get_id() == caller;
        order.push_back("behind");
    });
    gate.release();
    waitForPosted(sequence);
    EXPECT_FALSE(ranHere);
    EXPECT_EQ(order, (std::vector<std::string>{"here", "posted from it", "busy", "queued", "behind"}));
}

// The sequence goes while runHereOrPost's task runs on the caller, destroyed
// by that task or by another thread meanwhile: the task finishes, what was
// posted meanwhile is dropped (released before the call returns) and never
// runs, and nothing of the sequence is touched once it is gone. Run under
// ThreadSanitizer as well.
TEST(Sequence, RunHereOrPostWhoseSequenceGoesWhileItsTaskRunsDropsWhatWasPostedMeanwhile) {
    ThreadPool pool("gone.pool", 1, 1);
    for (const bool fromAnotherThread : {false, true}) {
        SCOPED_TRACE(fromAnotherThread ? "destroyed on another thread" : "destroyed by its task");
        auto sequence = std::make_unique<Sequence>("gone", pool);
        std::atomic<int> ran{0};
        const auto held = std::make_shared<int>(0);  // held by the task posted meanwhile
        bool finished = false;
        sequence->runHereOrPost([&] {
            sequence->post([&ran, held] { ++ran; });
            if (fromAnotherThread) {
                std::thread([&] { sequence.reset(); }).join();
            } else {
                sequence.reset();
            }
            finished = true;
        });
        EXPECT_TRUE(finished);
        EXPECT_EQ(held.use_count(), 1);
        TaskGroup group;
        group.async(pool, [] {});
        ASSERT_TRUE(group.wait(10s));
        EXPECT_EQ(ran, 0);
    }
}

TEST(WaitForPosted, ReturnsOnceEarlierTasksRanAndAtOnceOnTheRunnerItself) {
    ThreadPool pool("wait.pool", 2, 2);
    Sequence sequence("wait", pool);
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i) {
        sequence.post([&] {
            std::this_thread::sleep_for(5ms);
            ++ran;
        });
    }
    waitForPosted(sequence);
    EXPECT_EQ(ran, 3);

    // Called from one of its own tasks it cannot wait for itself.
    std::promise<int> inside;
    sequence.post([&] {
        waitForPosted(sequence);
        inside.set_value(ran.load());
    });
    auto seen = inside.get_future();
    ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(seen.get(), 3);
}

TEST(Sequence, DestructionDropsTasksThatHaveNotStarted) {
    ThreadPool pool("seq.drop", 1, 1);
    Gate gate;
    std::atomic<int> ran{0};
    {
        Sequence sequence("drop", pool);
        pool.async([f = gate.opened] { f.wait(); });  // the pool's one thread is busy
        sequence.post([&] { ++ran; });
    }
    gate.release();
    TaskGroup group;
    group.async(pool, [] {});
    ASSERT_TRUE(group.wait(10s));
    EXPECT_EQ(ran, 0);
}

struct Owner {
    int calls = 0;
    void hit(int n) { calls += n; }
    WeakFactory<Owner> weak{this};
};

TEST(WeakHandle, ATaskThatArrivesAfterItsObjectIsGoneDoesNothing) {
    SerialQueue queue("weak");
    auto owner = std::make_unique<Owner>();
    auto call = bindWeak(owner->weak.handle(), &Owner::hit);
    queue.sync([&] { call(2); });
    EXPECT_EQ(owner->calls, 2);
    queue.sync([&] { owner.reset(); });  // destroyed on its sequence
    queue.sync([&] { call(5); });
    EXPECT_EQ(owner, nullptr);

    Owner kept;
    auto old = kept.weak.handle();
    kept.weak.invalidate();
    EXPECT_FALSE(old);
    EXPECT_TRUE(kept.weak.handle());
}

struct SharedOwner {
    int calls = 0;
    void hit(int n) { calls += n; }
};

TEST(BindWeak, AWeakPtrCallsWhileAnOwnerRemainsAndDoesNothingAfter) {
    auto owner = std::make_shared<SharedOwner>();
    std::weak_ptr<SharedOwner> weak = owner;
    std::function<void(int)> hit = bindWeak(weak, &SharedOwner::hit);  // a member with its argument; stays copyable
    int runs = 0;
    std::function<void()> count = bindWeak(weak, [&runs](SharedOwner*) { ++runs; });
    SerialQueue queue("weak.shared");
    queue.sync([&] {
        hit(2);
        count();
    });
    auto copy = hit;
    copy(3);
    EXPECT_EQ(owner->calls, 5);
    EXPECT_EQ(runs, 1);

    owner.reset();
    queue.sync([&] {
        hit(7);
        count();
    });
    EXPECT_EQ(runs, 1);
}

TEST(BindWeak, KeepsTheObjectAliveForTheCallAndTakesMoveOnlyCaptures) {
    auto owner = std::make_shared<SharedOwner>();
    std::weak_ptr<SharedOwner> watch = owner;
    int runs = 0;
    bool aliveAfterRelease = false;
    auto call =
        bindWeak(watch, [&, owner = std::move(owner), box = std::make_unique<int>(4)](SharedOwner* self) mutable {
            ++runs;
            owner.reset();  // the last outside owner goes during the call
            self->hit(*box);
            aliveAfterRelease = !watch.expired();
        });
    static_assert(!std::is_copy_constructible_v<decltype(call)>);
    call();
    EXPECT_TRUE(aliveAfterRelease);
    EXPECT_TRUE(watch.expired());  // released once the call returned
    call();
    EXPECT_EQ(runs, 1);
}

TEST(OneShotEvent, WaitsWithATimeoutAndRunsContinuationsOnce) {
    OneShotEvent event;
    EXPECT_FALSE(event.wait(1ms));
    int continued = 0;
    event.whenSignalled([&] { ++continued; });
    std::thread signaller([&] { event.signal(); });
    EXPECT_TRUE(event.wait(10s));
    signaller.join();
    event.signal();
    EXPECT_EQ(continued, 1);
    event.whenSignalled([&] { ++continued; });  // already signalled: at once
    EXPECT_EQ(continued, 2);
}


TEST(OneShotEvent, AWaiterMayDestroyTheEventAsSoonAsItSeesIt) {
    // The waiter's event lives on its stack and goes the moment wait()
    // returns, while the signalling thread may still be inside signal():
    // signal() must touch nothing of the event once a waiter can see it.
    SerialQueue signaller("event.signal");
    for (int round = 0; round < 200; ++round) {
        OneShotEvent event;
        signaller.post([&event] { event.signal(); });
        ASSERT_TRUE(event.wait(10s));
    }
    signaller.sync([] {});
}

}  // namespace
}  // namespace common
