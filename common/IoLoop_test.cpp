#include "common/IoLoop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "common/OneShotEvent.h"
#include "common/Scheduler.h"
#include "common/SerialQueue.h"
#include "common/Thread.h"
#include "common/testing/WaitFor.h"

namespace common {
namespace {

using namespace std::chrono_literals;

// A connected pair of stream sockets, closed with the fixture.
struct SocketPair {
    int fds[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0); }
    ~SocketPair() {
        for (int fd : fds) ::close(fd);
    }
    void send(char c = 'x') const { ASSERT_EQ(::write(fds[1], &c, 1), 1); }
    void drain() const {
        char buf[64];
        while (::read(fds[0], buf, sizeof buf) > 0) {
        }
    }
    int reader() const { return fds[0]; }
};

TEST(IoLoop, RunsPostedTasksInPostingOrderOnItsOwnNamedThread) {
    IoLoop loop("io.test");
    std::vector<int> order;
    std::string name;
    bool onLoop = false;
    for (int i = 0; i < 100; ++i) loop.post([&order, i] { order.push_back(i); });
    loop.post([&] {
        name = currentThreadName();
        onLoop = loop.runsTasksInCurrentSequence() && TaskRunner::current() == &loop;
    });
    waitForPosted(loop);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(name, "io.test");
    EXPECT_TRUE(onLoop);
    EXPECT_FALSE(loop.runsTasksInCurrentSequence());
}

// The name is there when the constructor returns, not once the new thread
// first runs: a program listing its threads right after starting a loop
// sees the loop by its name.
TEST(IoLoop, ItsThreadIsNamedBeforeTheConstructorReturns) {
    const auto named = [] {
        int count = 0;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name == "io.named") ++count;
        }
        return count;
    };
    for (int i = 0; i < 50; ++i) {
        // The kernel lists a joined thread a moment longer: the round before's
        // is gone first.
        for (int wait = 0; wait < 1000 && named() > 0; ++wait) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(named(), 0) << "round " << i;
        IoLoop loop("io.named");
        ASSERT_EQ(named(), 1) << "round " << i;
    }
}

TEST(IoLoop, ATaskPostedFromTheLoopRunsAfterTheCurrentOneInTheSameOrder) {
    IoLoop loop("io.test");
    std::vector<std::string> order;
    OneShotEvent posted, done;
    // The loop waits until this thread has posted all three: otherwise it
    // may run the first and post "inner" before "second" is posted.
    loop.post([&] { ASSERT_TRUE(posted.wait(5s)); });
    loop.post([&] {
        loop.post([&] { order.push_back("inner"); });
        order.push_back("outer");
    });
    loop.post([&] { order.push_back("second"); });
    loop.post([&] { done.signal(); });
    posted.signal();
    ASSERT_TRUE(done.wait(5s));
    waitForPosted(loop);
    EXPECT_EQ(order, (std::vector<std::string>{"outer", "second", "inner"}));
}

TEST(IoLoop, DelayedTasksAndRepliesRunOnTheLoop) {
    ManualClock clock;
    ManualScheduler scheduler(clock);
    IoLoop loop("io.test", scheduler);
    std::atomic<bool> ran{false};
    bool ranOnLoop = false;
    Timer timer = loop.postDelayed(5s, [&] {
        ranOnLoop = loop.runsTasksInCurrentSequence();
        ran = true;
    });
    clock.advance(4s);
    waitForPosted(loop);
    EXPECT_FALSE(ran);
    clock.advance(1s);
    waitForPosted(loop);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(ranOnLoop);

    SerialQueue asker("asker");
    std::promise<std::pair<int, bool>> reply;
    asker.post([&] {
        loop.postWithReply([&] { return loop.runsTasksInCurrentSequence() ? 7 : 0; },
                           [&](int value) { reply.set_value({value, asker.runsTasksInCurrentSequence()}); });
    });
    EXPECT_EQ(reply.get_future().get(), std::make_pair(7, true));
}

TEST(IoLoop, AWatchIsCalledOnTheLoopWhileItsDescriptorIsReady) {
    IoLoop loop("io.test");
    SocketPair pair;
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    short seen = 0;
    bool onLoop = false;
    auto watch = loop.watch(pair.reader(), POLLIN, [&](short revents) {
        pair.drain();
        std::lock_guard lock(mutex);
        ++calls;
        seen = revents;
        onLoop = loop.runsTasksInCurrentSequence();
        changed.notify_all();
    });
    for (int round = 1; round <= 3; ++round) {
        pair.send();
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return calls >= round; }));
    }
    waitForPosted(loop);
    std::lock_guard lock(mutex);
    EXPECT_EQ(calls, 3);  // drained each time: called once per byte sent
    EXPECT_TRUE(seen & POLLIN);
    EXPECT_TRUE(onLoop);
}

// A round woken by a watched descriptor alone skips the read of the loop's
// own wake counter: a task posted meanwhile, from another thread or from
// the watch's callback, still runs, and once all is done the loop sleeps.
TEST(IoLoop, TasksPostedWhileAWatchKeepsTheLoopBusyAllRun) {
    IoLoop loop("io.test");
    SocketPair pair;
    std::atomic<int> calls{0}, fromCallbacks{0}, fromOutside{0};
    auto watch = loop.watch(pair.reader(), POLLIN, [&](short) {
        pair.drain();
        ++calls;
        loop.post([&] { ++fromCallbacks; });
    });
    constexpr int kPosts = 2000;
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        while (sending) {
            pair.send();
            std::this_thread::sleep_for(50us);
        }
    });
    for (int i = 0; i < kPosts; ++i) {
        loop.post([&] { ++fromOutside; });
        if (i % 50 == 0) std::this_thread::sleep_for(200us);
    }
    sending = false;
    sender.join();
    EXPECT_TRUE(common::testing::waitFor([&] { return fromOutside == kPosts; }, 5s)) << fromOutside.load();
    EXPECT_TRUE(common::testing::waitFor([&] { return fromCallbacks == calls; }, 5s));
    EXPECT_GT(calls.load(), 0);
    // Nothing more to do: no more calls, and the loop sleeps in poll (a wake
    // counter left set would make it go round without end).
    const int settled = calls;
    const auto processTime = [] {
        timespec t{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    const auto before = processTime();
    std::this_thread::sleep_for(200ms);
    EXPECT_LT(processTime() - before, 50ms);
    EXPECT_EQ(calls.load(), settled);
    EXPECT_EQ(fromCallbacks.load(), settled);
}

TEST(IoLoop, SetEventsChangesWhatTheWatchWaitsFor) {
    IoLoop loop("io.test");
    SocketPair pair;
    std::atomic<int> writable{0};
    auto watch = loop.watch(pair.fds[1], 0, [&](short revents) {
        if (revents & POLLOUT) ++writable;
    });
    waitForPosted(loop);
    waitForPosted(loop);  // a paused watch is not polled for a round
    EXPECT_EQ(writable, 0);
    watch.setEvents(POLLOUT);
    for (int i = 0; i < 500 && writable == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GT(writable, 0);
    watch.setEvents(0);
    waitForPosted(loop);
    waitForPosted(loop);
    const int after = writable;
    waitForPosted(loop);
    waitForPosted(loop);
    EXPECT_EQ(writable, after);
}

TEST(IoLoop, AWatchStoppedInsideACallbackIsNeverCalledAgainEvenWhenReadyInTheSameRound) {
    IoLoop loop("io.test");
    SocketPair first;
    SocketPair second;
    std::atomic<int> firstCalls{0};
    std::atomic<int> secondCalls{0};
    IoLoop::Watch firstWatch;
    IoLoop::Watch secondWatch;
    OneShotEvent set;
    loop.post([&] {
        // Both callbacks stop both watches: whichever comes first, the
        // other must not be called though its descriptor was ready too.
        firstWatch = loop.watch(first.reader(), POLLIN, [&](short) {
            ++firstCalls;
            firstWatch.reset();
            secondWatch.reset();
        });
        secondWatch = loop.watch(second.reader(), POLLIN, [&](short) {
            ++secondCalls;
            firstWatch.reset();
            secondWatch.reset();
        });
        set.signal();
    });
    ASSERT_TRUE(set.wait(5s));
    // Both become ready before the loop's next poll.
    loop.post([&] {
        first.send();
        second.send();
    });
    for (int i = 0; i < 500 && firstCalls + secondCalls == 0; ++i) std::this_thread::sleep_for(10ms);
    // Still ready (never drained): a live watch would be called every round.
    for (int i = 0; i < 5; ++i) waitForPosted(loop);
    EXPECT_EQ(firstCalls + secondCalls, 1);
}

TEST(IoLoop, NoCallbackStartsOnceAWatchDroppedOnAnotherThreadIsGone) {
    IoLoop loop("io.test");
    for (int round = 0; round < 200; ++round) {
        SocketPair pair;
        auto alive = std::make_shared<std::atomic<bool>>(true);
        std::atomic<bool> calledAfterDrop{false};
        std::atomic<int> calls{0};
        auto watch = loop.watch(pair.reader(), POLLIN, [&, alive](short) {
            if (!alive->load()) calledAfterDrop = true;
            ++calls;
        });
        pair.send();  // stays ready: called every round while watched
        while (calls == 0) std::this_thread::yield();
        watch.reset();
        // A callback that had already started may still be finishing; none
        // may start from here on.
        waitForPosted(loop);
        alive->store(false);
        waitForPosted(loop);
        waitForPosted(loop);
        ASSERT_FALSE(calledAfterDrop) << "round " << round;
    }
}

TEST(IoLoop, TheCallbackIsDestroyedOnTheLoop) {
    IoLoop loop("io.test");
    SocketPair pair;
    struct Probe {
        Probe(IoLoop* l, std::atomic<int>* o) : loop(l), onLoop(o) {}
        IoLoop* loop;
        std::atomic<int>* onLoop;
        ~Probe() {
            if (loop->runsTasksInCurrentSequence()) ++*onLoop;
        }
    };
    std::atomic<int> destroyedOnLoop{0};
    {
        auto probe = std::make_shared<Probe>(&loop, &destroyedOnLoop);
        auto watch = loop.watch(pair.reader(), POLLIN, [probe](short) {});
        probe.reset();
        waitForPosted(loop);
    }  // dropped here, on the test's thread
    waitForPosted(loop);
    waitForPosted(loop);
    EXPECT_EQ(destroyedOnLoop, 1);
}

TEST(IoLoop, DestroyingItDropsTasksNotStartedAndReleasesThemOnItsThread) {
    std::atomic<int> ran{0};
    std::atomic<int> releasedOnLoop{0};
    std::atomic<int> released{0};
    struct Held {
        Held(std::function<bool()> l, std::atomic<int>* ol, std::atomic<int>* r)
            : onLoop(std::move(l)), releasedOnLoop(ol), released(r) {}
        std::function<bool()> onLoop;
        std::atomic<int>* releasedOnLoop;
        std::atomic<int>* released;
        ~Held() {
            ++*released;
            if (onLoop()) ++*releasedOnLoop;
        }
    };
    std::promise<void> entered;
    std::promise<void> release;
    auto released_ = release.get_future().share();
    {
        auto loop = std::make_unique<IoLoop>("io.test");
        std::thread::id loopThread;
        loop->post([&] {
            loopThread = std::this_thread::get_id();
            entered.set_value();
            released_.wait();
            ++ran;
        });
        entered.get_future().wait();
        auto onLoop = [&loopThread] { return std::this_thread::get_id() == loopThread; };
        for (int i = 0; i < 10; ++i) {
            auto held = std::make_shared<Held>(onLoop, &releasedOnLoop, &released);
            loop->post([held, &ran] { ++ran; });
        }
        std::thread releaser([&] {
            std::this_thread::sleep_for(50ms);
            release.set_value();
        });
        loop.reset();  // waits for the task under way, drops the ten behind it
        releaser.join();
    }
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(released, 10);
    EXPECT_EQ(releasedOnLoop, 10);
}

TEST(IoLoop, ATaskOfTheLoopMayDestroyIt) {
    auto loop = std::make_unique<IoLoop>("io.test");
    SocketPair pair;
    OneShotEvent gone;
    std::atomic<int> calls{0};
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> held = token;
    auto watch = loop->watch(pair.reader(), POLLIN, [&calls, token = std::move(token)](short) { ++calls; });
    loop->post([&] {
        loop.reset();
        gone.signal();
    });
    ASSERT_TRUE(gone.wait(5s));
    // What the loop held goes when its thread ends, though nobody has joined it.
    EXPECT_TRUE(testing::waitFor([&] { return held.expired(); }));
    pair.send();
    std::this_thread::sleep_for(20ms);
    watch.reset();  // the loop is gone: nothing left to stop
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace common
