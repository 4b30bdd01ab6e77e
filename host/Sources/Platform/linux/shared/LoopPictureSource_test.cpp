#include "Platform/linux/shared/LoopPictureSource.h"

#include <gtest/gtest.h>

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
// deadline or a wake).
class ScriptedLoopSource final : public LoopPictureSource {
public:
    ScriptedLoopSource() : LoopPictureSource("test.capture") {}
    ~ScriptedLoopSource() override { endLoop(); }

    std::atomic<int> pending{0};

private:
    void proceed(const Ask& ask) override {
        (void)ask;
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

}  // namespace
}  // namespace tolvane::platform
