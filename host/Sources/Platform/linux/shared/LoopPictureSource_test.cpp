#include "Platform/linux/shared/LoopPictureSource.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/linux/testing/AskWhile.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A source whose pictures are scripted: an ask is answered with a picture at
// once while `pending` pictures are left, and otherwise waits (for its
// deadline). Made `betweenAsks`, it reads a pipe between asks as a
// compositor connection, each byte written to it (`arrive()`) a new picture.
class ScriptedLoopSource final : public LoopPictureSource {
public:
    ScriptedLoopSource(common::IoLoop& loop, bool betweenAsks) : LoopPictureSource(loop) {
        EXPECT_EQ(::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK), 0);
        if (betweenAsks) readBetweenAsks();
        watchConnection(pipe_[0]);
    }
    ~ScriptedLoopSource() override {
        stopWatching();
        for (int fd : pipe_) {
            if (fd >= 0) ::close(fd);
        }
    }

    // A picture the "compositor" made.
    void arrive() { EXPECT_EQ(::write(pipe_[1], "p", 1), 1); }
    // The "compositor" goes: its end of the connection closes.
    void hangUp() {
        ::close(pipe_[1]);
        pipe_[1] = -1;
    }

    std::atomic<int> pending{0};
    // The loop's turns for an ask, and the reads between asks.
    std::atomic<int> proceeded{0};
    std::atomic<int> readBetween{0};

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
    }
    void readable(const Ask& ask, short revents) override {
        drain(revents);
        proceed(ask);
    }
    bool readableBetweenAsks(short revents) override {
        ++readBetween;
        drain(revents);
        return true;
    }

    void drain(short revents) {
        char bytes[16];
        if (!(revents & POLLIN)) return;
        for (ssize_t n; (n = ::read(pipe_[0], bytes, sizeof bytes)) > 0;) pending += int(n);
    }

    int pipe_[2] = {-1, -1};
    std::vector<std::uint8_t> pixels_ = std::vector<std::uint8_t>(64, 0x20);
};

// A scripted source on a loop of the test's own.
struct Scripted {
    explicit Scripted(bool betweenAsks = false) {
        auto made = std::make_unique<ScriptedLoopSource>(on.loop(), betweenAsks);
        source = made.get();
        on.adopt(std::move(made));
    }
    testing::SourceOnLoop on;
    ScriptedLoopSource* source = nullptr;
};

// How long an ask took to answer, and what it answered.
struct Answered {
    Clock::duration took;
    CompositorPictureSource::Next next;
};

Answered ask(Scripted& scripted, Clock::time_point deadline) {
    const auto started = Clock::now();
    auto next = scripted.on.next(deadline, false, nullptr);
    EXPECT_TRUE(next.ok());
    return {Clock::now() - started, next.ok() ? *next : CompositorPictureSource::Next::unchanged};
}

TEST(LoopPictureSource, AnAskWithNothingNewEndsAtItsDeadline) {
    Scripted source;
    const auto answered = ask(source, Clock::now() + 60ms);
    EXPECT_EQ(answered.next, CompositorPictureSource::Next::unchanged);
    EXPECT_GE(answered.took, 55ms);
    EXPECT_LT(answered.took, 2s);
}

TEST(LoopPictureSource, AnAskWhoseDeadlineHasPassedEndsAtOnce) {
    Scripted source;
    const auto answered = ask(source, Clock::now() - 1s);
    EXPECT_EQ(answered.next, CompositorPictureSource::Next::unchanged);
    EXPECT_LT(answered.took, 1s);
}

// The deadline of an ask answered early ends no later ask, whether it passes
// during that ask or between asks: each ask waits for its own.
TEST(LoopPictureSource, TheDeadlineOfAnAskAnsweredEarlyEndsNoLaterAsk) {
    Scripted source;
    source.source->pending = 1;
    const auto early = ask(source, Clock::now() + 30ms);
    EXPECT_EQ(early.next, CompositorPictureSource::Next::picture);
    const auto during = ask(source, Clock::now() + 300ms);
    EXPECT_EQ(during.next, CompositorPictureSource::Next::unchanged);
    EXPECT_GE(during.took, 290ms);

    source.source->pending = 1;
    EXPECT_EQ(ask(source, Clock::now() + 30ms).next, CompositorPictureSource::Next::picture);
    std::this_thread::sleep_for(80ms);
    const auto between = ask(source, Clock::now() + 300ms);
    EXPECT_EQ(between.next, CompositorPictureSource::Next::unchanged);
    EXPECT_GE(between.took, 290ms);
}

// A later ask whose deadline is earlier than an earlier ask's ends at its own.
TEST(LoopPictureSource, AnEarlierDeadlineReplacesALaterOne) {
    Scripted source;
    source.source->pending = 1;
    EXPECT_EQ(ask(source, Clock::now() + 5s).next, CompositorPictureSource::Next::picture);
    const auto answered = ask(source, Clock::now() + 50ms);
    EXPECT_EQ(answered.next, CompositorPictureSource::Next::unchanged);
    EXPECT_GE(answered.took, 45ms);
    EXPECT_LT(answered.took, 3s);
}

// A cancelled ask is never answered, neither at its deadline nor by what the
// connection brings after; the next ask waits for its own.
TEST(LoopPictureSource, ACancelledAskIsNotAnsweredAndLeavesNothingForTheNext) {
    Scripted source;
    int answers = 0;
    source.on.onLoop([&] {
        CompositorPictureSource::Ask a;
        a.deadline = Clock::now() + 50ms;
        source.on->ask(a, [&](const auto&, const auto&) { ++answers; });
        source.on->cancel();
    });
    source.source->arrive();
    std::this_thread::sleep_for(150ms);
    source.on.onLoop([] {});
    EXPECT_EQ(answers, 0);
    EXPECT_EQ(source.source->pending, 0) << "the connection was read without an ask";
    // The picture that arrived is there for the next ask.
    EXPECT_EQ(ask(source, Clock::now() + 1s).next, CompositorPictureSource::Next::picture);
    const auto after = ask(source, Clock::now() + 60ms);
    EXPECT_EQ(after.next, CompositorPictureSource::Next::unchanged);
    EXPECT_GE(after.took, 55ms);
}

// A source that reads its connection between asks: a picture that arrived
// between asks is taken by the next ask at once, one that arrives during an
// ask ends it as it comes.
TEST(LoopPictureSource, ASourceThatReadsBetweenAsksAnswersWhatCameMeanwhileAtOnce) {
    Scripted source(true);
    source.source->pending = 1;
    EXPECT_EQ(ask(source, Clock::now() + 1s).next, CompositorPictureSource::Next::picture);

    source.source->arrive();
    ASSERT_TRUE(common::testing::waitFor([&] { return source.source->readBetween.load() > 0; }));
    const auto waiting = ask(source, Clock::now() + 400ms);
    EXPECT_EQ(waiting.next, CompositorPictureSource::Next::picture);
    EXPECT_LT(waiting.took, 300ms);

    std::thread arriving([&] {
        std::this_thread::sleep_for(50ms);
        source.source->arrive();
    });
    const auto arrived = ask(source, Clock::now() + 400ms);
    arriving.join();
    EXPECT_EQ(arrived.next, CompositorPictureSource::Next::picture);
    EXPECT_GE(arrived.took, 45ms);
    EXPECT_LT(arrived.took, 390ms);

    const auto idle = ask(source, Clock::now() + 60ms);
    EXPECT_EQ(idle.next, CompositorPictureSource::Next::unchanged);
    EXPECT_GE(idle.took, 55ms);
}

// A connection that hangs up while no ask is under way ends the source as
// it happens: the stream hears it through whenEnded, once, and an ask after
// it is answered with the same failure at once. Events that merely come
// between asks wake nothing.
TEST(LoopPictureSource, AHangUpBetweenAsksEndsTheSourceAsItHappens) {
    Scripted source;
    std::mutex mutex;
    std::vector<std::string> ended;
    source.on.onLoop([&] {
        source.on->whenEnded([&](const common::Status& why) {
            std::lock_guard guard(mutex);
            ended.push_back(why.text());
        });
    });
    source.source->pending = 1;
    EXPECT_EQ(ask(source, Clock::now() + 1s).next, CompositorPictureSource::Next::picture);
    const int proceeded = source.source->proceeded.load();
    source.source->arrive();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(source.source->proceeded.load(), proceeded) << "data between asks woke the source";
    source.source->hangUp();
    ASSERT_TRUE(common::testing::waitFor(
        [&] {
            std::lock_guard guard(mutex);
            return !ended.empty();
        },
        2s));
    std::this_thread::sleep_for(50ms);
    {
        std::lock_guard guard(mutex);
        EXPECT_EQ(ended, std::vector<std::string>{"lost the connection to the compositor"});
    }
    const auto started = Clock::now();
    auto next = source.on.next(Clock::now() + 5s, false, nullptr);
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.status().text(), "lost the connection to the compositor");
    EXPECT_LT(Clock::now() - started, 1s);
}

}  // namespace
}  // namespace tolvane::platform
