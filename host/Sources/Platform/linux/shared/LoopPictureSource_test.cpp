#include "Platform/linux/shared/LoopPictureSource.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A source whose pictures are scripted: an ask is answered with a picture at
// once while `pending` pictures are left, and otherwise waits (for its
// deadline or a wake). Made `betweenAsks`, it reads a pipe between asks as a
// compositor connection, each byte written to it (`arrive()`) a new picture.
class ScriptedLoopSource final : public LoopPictureSource {
public:
    explicit ScriptedLoopSource(bool betweenAsks = false) : LoopPictureSource("test.capture") {
        if (!betweenAsks) return;
        EXPECT_EQ(::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK), 0);
        readBetweenAsks();
        watchConnection(pipe_[0]);
    }
    ~ScriptedLoopSource() override {
        endLoop();
        for (int fd : pipe_) {
            if (fd >= 0) ::close(fd);
        }
    }

    // A picture the "compositor" made, read on the loop between asks.
    void arrive() { EXPECT_EQ(::write(pipe_[1], "p", 1), 1); }

    static constexpr auto shortAsk = kShortAsk;
    std::atomic<int> pending{0};
    // The loop's turns for an ask.
    std::atomic<int> proceeded{0};

private:
    void proceed(const Ask& ask) override {
        (void)ask;
        ++proceeded;
        if (pending.load() > 0) {
            pending.fetch_sub(1);
            Picture p;
            p.pixels = pixels_.data();
            p.stride = 16;
            p.width = 4;
            p.height = 4;
            return hand(p);
        }
        if (takeWake()) return nothingNew();
    }
    void readable(const Ask& ask, short revents) override {
        drain(revents);
        proceed(ask);
    }
    bool readableBetweenAsks(short revents) override {
        drain(revents);
        return true;
    }
    bool hasNews() const override { return pending.load() > 0; }

    void drain(short revents) {
        char bytes[16];
        if (!(revents & POLLIN)) return;
        for (ssize_t n; (n = ::read(pipe_[0], bytes, sizeof bytes)) > 0;) pending += int(n);
    }

    int pipe_[2] = {-1, -1};
    std::vector<std::uint8_t> pixels_ = std::vector<std::uint8_t>(64, 0x20);
};

const CompositorPictureSource::Use ignore = [](const CompositorPictureSource::Picture&) {};

// How long next() took to answer, and what it answered.
struct Answered {
    Clock::duration took;
    CompositorPictureSource::Next next;
};

Answered ask(ScriptedLoopSource& source, Clock::time_point deadline) {
    const auto started = Clock::now();
    auto next = source.next(deadline, false, ignore);
    EXPECT_TRUE(next.ok());
    return {Clock::now() - started, next.ok() ? *next : CompositorPictureSource::Next::unchanged};
}

TEST(LoopPictureSource, AnAskWithNothingNewEndsAtItsDeadline) {
    ScriptedLoopSource source;
    const auto answered = ask(source, Clock::now() + 60ms);
    EXPECT_EQ(answered.next, CompositorPictureSource::Next::unchanged);
    EXPECT_GE(answered.took, 55ms);
    EXPECT_LT(answered.took, 2s);
}

TEST(LoopPictureSource, AnAskWhoseDeadlineHasPassedEndsAtOnce) {
    ScriptedLoopSource source;
    const auto answered = ask(source, Clock::now() - 1s);
    EXPECT_EQ(answered.next, CompositorPictureSource::Next::unchanged);
    EXPECT_LT(answered.took, 1s);
}

// The deadline of an ask answered early ends no later ask, whether it passes
// during that ask or between asks: each ask waits for its own.
TEST(LoopPictureSource, TheDeadlineOfAnAskAnsweredEarlyEndsNoLaterAsk) {
    ScriptedLoopSource source;
    source.pending = 1;
    const auto early = ask(source, Clock::now() + 30ms);
    EXPECT_EQ(early.next, CompositorPictureSource::Next::picture);
    const auto during = ask(source, Clock::now() + 300ms);
    EXPECT_EQ(during.next, CompositorPictureSource::Next::unchanged);
    EXPECT_GE(during.took, 290ms);

    source.pending = 1;
    EXPECT_EQ(ask(source, Clock::now() + 30ms).next, CompositorPictureSource::Next::picture);
    std::this_thread::sleep_for(80ms);
    const auto between = ask(source, Clock::now() + 300ms);
    EXPECT_EQ(between.next, CompositorPictureSource::Next::unchanged);
    EXPECT_GE(between.took, 290ms);
}

// A later ask whose deadline is earlier than an earlier ask's ends at its own.
TEST(LoopPictureSource, AnEarlierDeadlineReplacesALaterOne) {
    ScriptedLoopSource source;
    source.pending = 1;
    EXPECT_EQ(ask(source, Clock::now() + 5s).next, CompositorPictureSource::Next::picture);
    const auto answered = ask(source, Clock::now() + 50ms);
    EXPECT_EQ(answered.next, CompositorPictureSource::Next::unchanged);
    EXPECT_GE(answered.took, 45ms);
    EXPECT_LT(answered.took, 3s);
}

TEST(LoopPictureSource, AWakeEndsAnAskBeforeItsDeadline) {
    ScriptedLoopSource source;
    std::thread waker([&] {
        std::this_thread::sleep_for(50ms);
        source.wake();
    });
    const auto answered = ask(source, Clock::now() + 10s);
    waker.join();
    EXPECT_EQ(answered.next, CompositorPictureSource::Next::unchanged);
    EXPECT_LT(answered.took, 5s);
}

// A source that reads its connection between asks: while the loop has
// nothing for it, a short ask waits without the loop, ends at its deadline
// or on a wake, and takes a picture as soon as one arrives; a long ask goes
// to the loop.
TEST(LoopPictureSource, AShortAskWithNothingOnTheLoopWaitsWithoutIt) {
    ScriptedLoopSource source(true);
    source.pending = 1;
    EXPECT_EQ(ask(source, Clock::now() + 1s).next, CompositorPictureSource::Next::picture);
    const int turns = source.proceeded;

    const auto idle = ask(source, Clock::now() + 60ms);
    EXPECT_EQ(idle.next, CompositorPictureSource::Next::unchanged);
    EXPECT_GE(idle.took, 55ms);
    EXPECT_EQ(source.proceeded, turns);

    std::thread arriving([&] {
        std::this_thread::sleep_for(50ms);
        source.arrive();
    });
    const auto arrived = ask(source, Clock::now() + 400ms);
    arriving.join();
    EXPECT_EQ(arrived.next, CompositorPictureSource::Next::picture);
    EXPECT_GE(arrived.took, 45ms);
    EXPECT_LT(arrived.took, 390ms);

    std::thread waking([&] {
        std::this_thread::sleep_for(50ms);
        source.wake();
    });
    const int beforeWoken = source.proceeded;
    const auto woken = ask(source, Clock::now() + 400ms);
    waking.join();
    EXPECT_EQ(woken.next, CompositorPictureSource::Next::unchanged);
    EXPECT_LT(woken.took, 390ms);
    // The wake ended that ask without the loop, and is not left for the
    // next one, which waits out its deadline.
    EXPECT_EQ(source.proceeded, beforeWoken);
    const auto afterWake = ask(source, Clock::now() + 60ms);
    EXPECT_EQ(afterWake.next, CompositorPictureSource::Next::unchanged);
    EXPECT_GE(afterWake.took, 55ms);

    // A picture that arrived between asks is taken by the next at once.
    source.arrive();
    std::this_thread::sleep_for(50ms);
    const auto waiting = ask(source, Clock::now() + 400ms);
    EXPECT_EQ(waiting.next, CompositorPictureSource::Next::picture);
    EXPECT_LT(waiting.took, 300ms);

    const int before = source.proceeded;
    const auto still = ask(source, Clock::now() + ScriptedLoopSource::shortAsk + 100ms);
    EXPECT_EQ(still.next, CompositorPictureSource::Next::unchanged);
    EXPECT_GT(source.proceeded, before);
}

}  // namespace
}  // namespace tolvane::platform
