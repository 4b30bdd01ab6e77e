/*
 * Exercises the sequence checker on plain threads, serial queues and pool sequences, and then the
 * owning pointers that delete an object on its sequence. Apart from the death test, the checker
 * tests install a hook that turns failed checks into a list, so a count after a step shows whether
 * it was refused. Work sent through runOn is waited for, which keeps locals captured by reference
 * alive. With the checks compiled out, a skipped placeholder replaces the checker tests, while the
 * deletion tests remain.
 */
#include "common/SequenceChecker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/OneShotEvent.h"
#include "common/SerialQueue.h"
#include "common/TaskRunner.h"
#include "common/ThreadPool.h"

namespace common {
namespace {

using namespace std::chrono_literals;

#if TOLVANE_SEQUENCE_CHECKS

// Collects failed checks instead of aborting.
struct Failures {
    std::mutex mutex;
    std::vector<std::string> seen;
    // Declared last, so it is destroyed first and puts the old handler back while the mutex and
    // the list still exist.
    SequenceChecker::FailureHook hook{[this](const std::string& what) {
        std::lock_guard lock(mutex);
        seen.push_back(what);
    }};
    std::size_t count() {
        std::lock_guard lock(mutex);
        return seen.size();
    }
};

// Runs `f` as a task of `runner` and waits for it.
void runOn(TaskRunner& runner, const std::function<void()>& f) {
    OneShotEvent done;
    runner.post([&] {
        f();
        done.signal();
    });
    ASSERT_TRUE(done.wait(10s));
}

TEST(SequenceChecker, PassesOnTheConstructingThreadAndFiresOnAnother) {
    Failures failures;
    SequenceChecker checker;
    TOLVANE_CHECK_SEQUENCE(checker);
    EXPECT_EQ(failures.count(), 0u);
    SerialQueue other("checker.other");
    other.sync([&] { TOLVANE_CHECK_SEQUENCE(checker); });
    ASSERT_EQ(failures.count(), 1u);
    EXPECT_NE(failures.seen[0].find("SequenceChecker_test.cpp"), std::string::npos) << failures.seen[0];
    EXPECT_NE(failures.seen[0].find("checker.other"), std::string::npos) << failures.seen[0];
    TOLVANE_CHECK_SEQUENCE(checker);  // still bound here
    EXPECT_EQ(failures.count(), 1u);
}

// A pool sequence hops between pool threads: the checker follows the
// sequence, not the thread, and another sequence on the very same thread
// fails.
TEST(SequenceChecker, FollowsAPoolSequenceAcrossThreadsAndNotTheThread) {
    Failures failures;
    ThreadPool pool("checker.pool", 1, 3);
    Sequence mine("mine", pool);
    Sequence theirs("theirs", pool);
    std::unique_ptr<SequenceChecker> checker;
    runOn(mine, [&] { checker = std::make_unique<SequenceChecker>(); });
    std::atomic<int> valid{0};
    OneShotEvent all;
    for (int i = 0; i < 200; ++i) {
        mine.post([&, i] {
            if (checker->calledOnValidSequence()) ++valid;
            // The sequence runs its tasks in order, so when the last one signals, the other 199
            // have been counted.
            if (i == 199) all.signal();
        });
    }
    ASSERT_TRUE(all.wait(10s));
    EXPECT_EQ(valid, 200);
    bool fromTheirs = true;
    // Asks directly instead of through the macro, so the refusal is not reported and the failure
    // count below still starts from zero.
    runOn(theirs, [&] { fromTheirs = checker->calledOnValidSequence(); });
    EXPECT_FALSE(fromTheirs);

    // A pool of one thread: both sequences run on that thread.
    ThreadPool single("checker.one", 1, 1);
    Sequence a("a", single), b("b", single);
    std::unique_ptr<SequenceChecker> onA;
    runOn(a, [&] { onA = std::make_unique<SequenceChecker>(); });
    runOn(b, [&] { TOLVANE_CHECK_SEQUENCE(*onA); });
    EXPECT_EQ(failures.count(), 1u);
    // The failed check on b left the binding alone, so a still passes and the count stays at one.
    runOn(a, [&] { TOLVANE_CHECK_SEQUENCE(*onA); });
    EXPECT_EQ(failures.count(), 1u);
    runOn(b, [&] { onA.reset(); });
}

// An object made on one thread that lives on a sequence detaches in its
// constructor; its first use binds it, and detaching again lets it move.
TEST(SequenceChecker, DetachedBindsOnFirstUseAndDetachLetsItMove) {
    Failures failures;
    SequenceChecker checker{SequenceChecker::detached};
    Sequence home("home");
    runOn(home, [&] { TOLVANE_CHECK_SEQUENCE(checker); });
    runOn(home, [&] { TOLVANE_CHECK_SEQUENCE(checker); });
    EXPECT_EQ(failures.count(), 0u);
    TOLVANE_CHECK_SEQUENCE(checker);  // the test's thread is not the sequence
    EXPECT_EQ(failures.count(), 1u);

    checker.detach();
    TOLVANE_CHECK_SEQUENCE(checker);  // binds to this thread now
    // The check above claimed the checker for the test's thread, so home is now the stranger and
    // the count goes from one to two.
    runOn(home, [&] { TOLVANE_CHECK_SEQUENCE(checker); });
    EXPECT_EQ(failures.count(), 2u);
}

TEST(SequenceChecker, AQueueThreadIsOneSequenceInsideAndOutsideItsTasks) {
    Failures failures;
    SerialQueue queue("checker.queue");
    std::unique_ptr<SequenceChecker> checker;
    // Built inside sync and checked by a posted task: both run on the queue's thread and must
    // yield the same token.
    queue.sync([&] { checker = std::make_unique<SequenceChecker>(); });
    runOn(queue, [&] { TOLVANE_CHECK_SEQUENCE(*checker); });
    EXPECT_EQ(failures.count(), 0u);
    queue.sync([&] { checker.reset(); });
}

struct Pinned {
    int hits = 0;
    WeakFactory<Pinned> weak{this};
};

TEST(SequenceChecker, AWeakHandleReadOnTwoSequencesFires) {
    Failures failures;
    Sequence home("weak.home");
    auto object = std::make_unique<Pinned>();
    auto handle = object->weak.handle();  // made anywhere
    // The first get() binds the handle's check to home, although object and handle were both made
    // on the test's thread.
    runOn(home, [&] { EXPECT_EQ(handle.get(), object.get()); });
    EXPECT_EQ(failures.count(), 0u);
    SerialQueue stranger("weak.stranger");
    stranger.sync([&] { (void)handle.get(); });
    EXPECT_EQ(failures.count(), 1u);
    // Destroyed (invalidated) on its sequence: fine.
    runOn(home, [&] {
        object.reset();
        EXPECT_EQ(handle.get(), nullptr);
    });
    EXPECT_EQ(failures.count(), 1u);
}

using SequenceCheckerDeathTest = ::testing::Test;

TEST(SequenceCheckerDeathTest, AFailedCheckAbortsWithWhereItWas) {
    // In this style the child runs the test binary anew instead of continuing from a fork of a
    // process that may have threads. The queue is made inside the statement so that its thread
    // exists in the child, and with no hook installed there the default print and abort are
    // reached.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            SerialQueue queue("checker.death");
            std::unique_ptr<SequenceChecker> checker;
            queue.sync([&] { checker = std::make_unique<SequenceChecker>(); });
            TOLVANE_CHECK_SEQUENCE(*checker);
        },
        "sequence check failed: .*SequenceChecker_test.cpp:[0-9]+: called on thread #");
}

#else

TEST(SequenceChecker, CompiledOut) { GTEST_SKIP() << "sequence checks are compiled out of optimised builds"; }

#endif

// Lives on a sequence: a repeating timer bound weakly, and a record of where
// it was destroyed.
class Ticker {
public:
    Ticker(TaskRunner& runner, std::atomic<int>& ticks, std::atomic<bool>& destroyedOnSequence)
        : runner_(runner), ticks_(ticks), destroyedOnSequence_(destroyedOnSequence) {
        // The timer is made by a posted task so that timer_ is set on the sequence. Both that task
        // and the ticks are bound weakly, so neither touches a ticker that was deleted before they
        // run.
        runner_.post(bindWeak(weak_.handle(), [](Ticker* self) {
            self->timer_ = self->runner_.postRepeating(1ms, bindWeak(self->weak_.handle(), &Ticker::tick));
        }));
    }
    ~Ticker() {
        TOLVANE_CHECK_SEQUENCE(sequence_);
        // Asks the runner as well, since the check above vanishes from optimised builds.
        destroyedOnSequence_ = runner_.runsTasksInCurrentSequence();
    }

private:
    void tick() {
        TOLVANE_CHECK_SEQUENCE(sequence_);
        ++ticks_;
    }
    TaskRunner& runner_;
    std::atomic<int>& ticks_;
    std::atomic<bool>& destroyedOnSequence_;
    Timer timer_;
    SequenceChecker sequence_{SequenceChecker::detached};
    WeakFactory<Ticker> weak_{this};
};

TEST(DeleteOnSequence, DeletesOnTheObjectsSequenceWhileItsTimerRuns) {
    Sequence home("ticker");
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> ticks{0};
        std::atomic<bool> onSequence{false};
        // The first home is where the deletion goes; the second is the constructor's runner
        // argument.
        auto ticker = makeSequenceOwned<Ticker>(home, home, ticks, onSequence);
        while (ticks < 2) std::this_thread::sleep_for(1ms);
        ticker.reset();  // from the test's thread: the deletion is posted
        OneShotEvent drained;
        // Posted after the deletion to a runner that keeps order, so its signal means the ticker
        // is gone.
        home.post([&] { drained.signal(); });
        ASSERT_TRUE(drained.wait(10s));
        EXPECT_TRUE(onSequence) << "round " << round;
        const int after = ticks;
        std::this_thread::sleep_for(3ms);
        EXPECT_EQ(ticks, after);
    }
}

TEST(DeleteOnSequence, DeletesAtOnceOnItsSequenceOrWhenTheRunnerIsGone) {
    struct Probe {
        std::atomic<int>& deleted;
        ~Probe() { ++deleted; }
    };
    std::atomic<int> deleted{0};
    SerialQueue queue("delete.inline");
    queue.sync([&] {
        SequenceOwned<Probe> p(new Probe{deleted}, DeleteOnSequence(queue));
        p.reset();
        EXPECT_EQ(deleted, 1);  // on its sequence: not posted
    });
    SequenceOwned<Probe> orphan;
    {
        // The sequence ends before the pointer whose deleter was given it, so the later reset has
        // to notice that the runner is gone and delete on the calling thread.
        Sequence gone("delete.gone");
        orphan = SequenceOwned<Probe>(new Probe{deleted}, DeleteOnSequence(gone));
    }
    orphan.reset();
    EXPECT_EQ(deleted, 2);
    // A deleter made without a runner deletes in place.
    SequenceOwned<Probe> plain(new Probe{deleted});
    plain.reset();
    EXPECT_EQ(deleted, 3);
}

}  // namespace
}  // namespace common
