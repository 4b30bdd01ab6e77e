#include "Platform/linux/shared/CaptureStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/testing/WaitFor.h"

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using common::testing::waitFor;

// What a scripted source handed over: when, and whether as a fresh change.
struct Handed {
    Clock::time_point at;
    bool fresh = false;
};

// A screen where something keeps changing (next() always has a picture at
// once) and where fresh changes come a set time after given pictures.
struct Script {
    // Tells a fresh change and holds a change until the time the stream
    // gives for it (nextHeld()), as the X11 source does; without it, only
    // next() is asked, as of screen-copy and PipeWire.
    bool holds = true;
    // Fresh change `delay` after the picture with this index (0: the first).
    struct Fresh {
        std::size_t after;
        Clock::duration delay;
    };
    std::vector<Fresh> fresh;
    // Every picture is followed by a fresh change 1 ms later.
    bool alwaysFresh = false;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Handed> handed;
    std::size_t asks = 0;  // of next() and nextHeld()

    void asked() {
        std::lock_guard guard(mutex);
        ++asks;
    }
    std::size_t count() {
        std::lock_guard guard(mutex);
        return handed.size();
    }
    std::vector<Handed> take() {
        std::lock_guard guard(mutex);
        return handed;
    }
};

// A 16×16 picture over `pixels`.
CompositorPictureSource::Picture pictureOf(const std::vector<std::uint8_t>& pixels) {
    CompositorPictureSource::Picture p;
    p.pixels = pixels.data();
    p.stride = 16 * 4;
    p.width = 16;
    p.height = 16;
    return p;
}

class ScriptedSource final : public CompositorPictureSource {
public:
    explicit ScriptedSource(std::shared_ptr<Script> script) : script_(std::move(script)), pixels_(16 * 16 * 4, 0x40) {}

    common::StatusOr<Next> next(Clock::time_point, bool, const Use& use) override {
        script_->asked();
        hand(use, false);
        return Next::picture;
    }

    bool holdsChanges() const override { return script_->holds; }
    // The ongoing change is always there, and taken at `from`; a fresh one
    // at `freshFrom`, or as it comes when later.
    common::StatusOr<Next> nextHeld(Clock::time_point freshFrom, Clock::time_point from, Clock::time_point deadline,
                                    const Use& use) override {
        script_->asked();
        std::unique_lock guard(mutex_);
        const auto change = freshChange();
        const auto freshAt = change ? std::max(*change, freshFrom) : Clock::time_point::max();
        const auto at = std::min({freshAt, from, deadline});
        if (cv_.wait_until(guard, at, [&] { return woken_; })) {
            woken_ = false;
            return Next::unchanged;
        }
        if (at == deadline) return Next::unchanged;
        guard.unlock();
        hand(use, freshAt <= from);
        return Next::picture;
    }

    void wake() override {
        std::lock_guard guard(mutex_);
        woken_ = true;
        cv_.notify_all();
    }

private:
    // When the fresh change after the last picture comes, if one does.
    std::optional<Clock::time_point> freshChange() {
        std::lock_guard guard(script_->mutex);
        if (script_->handed.empty()) return std::nullopt;
        const std::size_t last = script_->handed.size() - 1;
        if (script_->alwaysFresh) return script_->handed.back().at + 1ms;
        for (const auto& f : script_->fresh) {
            if (f.after == last) return script_->handed.back().at + f.delay;
        }
        return std::nullopt;
    }

    void hand(const Use& use, bool fresh) {
        {
            std::lock_guard guard(script_->mutex);
            script_->handed.push_back({Clock::now(), fresh});
            script_->changed.notify_all();
        }
        use(pictureOf(pixels_));
    }

    std::shared_ptr<Script> script_;
    std::vector<std::uint8_t> pixels_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool woken_ = false;
};

constexpr double kInterval = 0.24;  // long, so that a late wake-up on a busy machine stays well inside the margins
constexpr auto kI = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kInterval));

// Streams the script's screen until it handed `pictures` pictures over.
std::vector<Handed> run(const std::shared_ptr<Script>& script, std::size_t pictures) {
    CaptureSettings settings;
    settings.width = 16;
    settings.height = 16;
    settings.minimumFrameInterval = kInterval;
    settings.showsCursor = false;
    auto open = [script](std::uint32_t, bool) -> common::StatusOr<std::unique_ptr<CompositorPictureSource>> {
        return std::unique_ptr<CompositorPictureSource>(std::make_unique<ScriptedSource>(script));
    };
    auto stream = makeCompositorCaptureStream(open, 1, settings, nullptr, nullptr);
    EXPECT_TRUE(stream->start().ok());
    EXPECT_TRUE(waitFor([&] { return script->count() >= pictures; }, 20s));
    stream->stop();
    auto handed = script->take();
    if (handed.size() > pictures) handed.resize(pictures);
    return handed;
}

// However they came, a picture is at least half an interval after the one
// before (a fresh one a quarter), and n pictures after one another span at
// least n - 2 intervals: never more than the frame rate on average.
void expectTheRateKept(const std::vector<Handed>& handed) {
    for (std::size_t i = 0; i < handed.size(); ++i) {
        for (std::size_t j = i + 1; j < handed.size(); ++j) {
            const auto least = j == i + 1 ? (handed[j].fresh ? kI / 4 : kI / 2) : kI * int(j - i - 1);
            EXPECT_GE(handed[j].at - handed[i].at, least) << "pictures " << i << " and " << j;
        }
    }
}

TEST(CaptureStreamPacing, AFreshChangeGoesAQuarterIntervalAfterThePictureBeforeWhileOngoingChangeKeepsTheGrid) {
    struct Case {
        const char* name;
        bool holds;             // the source tells a fresh change and holds a change until its time
        Clock::duration delay;  // of the fresh change after picture 3
        bool early;             // whether picture 4 comes before the grid's point
    };
    const Case cases[] = {
        {"fresh change just after a picture waits for a quarter of an interval", true, 2ms, true},
        {"fresh change between a quarter and half an interval goes as it comes", true, kI * 3 / 8, true},
        {"fresh change late in the interval goes as it comes", true, kI * 5 / 8, true},
        {"a source that cannot tell keeps to the grid", false, 2ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto script = std::make_shared<Script>();
        script->holds = c.holds;
        script->fresh = {{3, c.delay}};
        const auto handed = run(script, 8);
        ASSERT_EQ(handed.size(), 8u);
        expectTheRateKept(handed);
        for (std::size_t i = 1; i < handed.size(); ++i) {
            SCOPED_TRACE(i);
            const auto gap = handed[i].at - handed[i - 1].at;
            EXPECT_EQ(handed[i].fresh, c.early && i == 4);
            if (handed[i].fresh) {
                // At a quarter of an interval, or when the change came if
                // later; well before the grid's point.
                EXPECT_GE(gap, std::max(kI / 4, c.delay));
                EXPECT_LT(gap, std::max(kI / 4, c.delay) + kI / 8);
            } else {
                // Ongoing change: at the grid's points, a whole interval
                // after the picture before (the one after a fresh picture
                // takes the next point: the grid moved on).
                EXPECT_GE(gap, kI * 3 / 4);
            }
        }
        if (c.early) {
            // The grid moved on: the fresh picture took a point's place.
            EXPECT_GE(handed[5].at - handed[3].at, kI * 7 / 4);
        }
    }
}

TEST(CaptureStreamPacing, FreshChangeAfterEveryPictureNeverRaisesTheRate) {
    auto script = std::make_shared<Script>();
    script->alwaysFresh = true;
    const auto handed = run(script, 12);
    ASSERT_EQ(handed.size(), 12u);
    expectTheRateKept(handed);
    // The second picture goes at a quarter of an interval, and those after
    // it settle on the interval (a quarter off the first grid).
    EXPECT_TRUE(handed[1].fresh);
    EXPECT_LT(handed[1].at - handed[0].at, kI / 2);
    // They keep to a grid from the second: lateness does not add up from one
    // picture to the next (one late wake on a busy machine moves only its own
    // picture, so the middle of their offsets is what is checked).
    std::vector<Clock::duration> offsets;
    for (std::size_t k = 2; k < handed.size(); ++k) offsets.push_back(handed[k].at - handed[1].at - kI * int(k - 1));
    std::nth_element(offsets.begin(), offsets.begin() + offsets.size() / 2, offsets.end());
    EXPECT_LT(offsets[offsets.size() / 2], kI / 4);
}

// A source that holds a change until its time is asked once a picture:
// the stream's thread sleeps until the source answers.
TEST(CaptureStreamPacing, ASourceThatHoldsChangesIsAskedOnceAPicture) {
    auto script = std::make_shared<Script>();
    script->fresh = {{3, 2ms}};
    const auto handed = run(script, 8);
    ASSERT_EQ(handed.size(), 8u);
    expectTheRateKept(handed);
    EXPECT_TRUE(handed[4].fresh);
    std::lock_guard guard(script->mutex);
    EXPECT_LE(script->asks, script->handed.size() + 1);
}

// A compositor that draws on its own refresh, every interval, and copies the
// screen at the first refresh after it is asked; the copy reaches the host
// `lag` after that refresh (and `late` more for the ones in `lateCopies`: the
// host was busy), saying when it was drawn: at the refresh, `told` after it
// (a time that cannot be right when that is after the copy arrived), or not.
// The stream asks again as the pacing allows, or at once when that time has
// passed. Time is the test's own: the refreshes the copies came from, by
// number.
struct RefreshCompositor {
    Clock::duration lag;
    std::optional<Clock::duration> told;
    std::vector<std::size_t> lateCopies;
    Clock::duration late{};

    std::vector<long> copied(std::size_t copies) const {
        const Clock::time_point start{std::chrono::hours(1)};
        CapturePacing pacing(start);
        std::vector<long> refreshes;
        auto ask = start;
        for (std::size_t i = 0; i < copies; ++i) {
            const long n = long((ask - start) / kI) + 1;
            const auto refresh = start + kI * n;
            const bool slow = std::find(lateCopies.begin(), lateCopies.end(), i) != lateCopies.end();
            const auto arrived = refresh + lag + (slow ? late : Clock::duration::zero());
            std::optional<Clock::time_point> drawn;
            if (told) drawn = refresh + *told;
            pacing.took(arrived, drawn, kI, true);
            refreshes.push_back(n);
            ask = std::max(arrived, pacing.allowed);
        }
        return refreshes;
    }
};

// A copy that reaches the host more than half an interval after the refresh
// that drew it: the next copy is asked for half an interval after that
// refresh, in time for the next one, where the source says when it drew the
// copy; counted from the copy's arrival, the ask comes after the next
// refresh and every second one is lost.
TEST(CaptureStreamPacing, ACopyThatArrivesLateStillLeavesTheAskBeforeTheNextRefresh) {
    struct Case {
        const char* name;
        RefreshCompositor compositor;
        std::vector<long> steps;  // between the refreshes copied
    };
    const auto zero = Clock::duration::zero();
    const Case cases[] = {
        {"the source says when it drew the copy", {kI * 6 / 10, zero, {}, {}}, {1, 1, 1, 1, 1}},
        {"a copy just before the next refresh", {kI * 95 / 100, zero, {}, {}}, {1, 1, 1, 1, 1}},
        {"the source doesn't say", {kI * 6 / 10, std::nullopt, {}, {}}, {2, 2, 2, 2, 2}},
        {"a draw time after the copy arrived is not taken", {kI * 6 / 10, kI * 7 / 10, {}, {}}, {2, 2, 2, 2, 2}},
        {"one copy the host took late, before the next refresh", {kI * 6 / 10, zero, {2}, kI * 3 / 10}, {1, 1, 1, 1, 1}},
        // The refresh after it has passed before it arrives: only that one
        // is lost, and the stream keeps up with the refresh after.
        {"one copy the host took after the next refresh", {kI * 6 / 10, zero, {2}, kI * 6 / 10}, {1, 1, 2, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refreshes = c.compositor.copied(c.steps.size() + 1);
        std::vector<long> steps;
        for (std::size_t i = 1; i < refreshes.size(); ++i) steps.push_back(refreshes[i] - refreshes[i - 1]);
        EXPECT_EQ(steps, c.steps);
    }
}

// The same compositor on the real clock, through the stream: it waits for its
// refreshes, so a busy machine can only make a copy or an ask later. Where the
// source says when it drew the copy the stream asks again without waiting
// half an interval after the copy arrived, and takes the next refresh (at
// least once: a busy machine may hold up any one ask); where it doesn't, or
// says a time after the arrival, it always waits that half interval.
class RefreshSource final : public CompositorPictureSource {
public:
    struct State {
        std::mutex mutex;
        std::vector<long> refreshes;            // the refreshes copied, by number
        std::vector<Clock::time_point> asks;    // when each copy was asked for
        std::vector<Clock::time_point> handed;  // and handed over
    };
    RefreshSource(std::shared_ptr<State> state, Clock::duration lag, std::optional<Clock::duration> told)
        : state_(std::move(state)), lag_(lag), told_(told), pixels_(16 * 16 * 4, 0x40) {}

    common::StatusOr<Next> next(Clock::time_point, bool, const Use& use) override {
        const auto asked = Clock::now();
        const long n = long((asked - start_) / kI) + 1;
        const auto refresh = start_ + kI * n;
        {
            std::unique_lock guard(mutex_);
            if (cv_.wait_until(guard, refresh + lag_, [&] { return woken_; })) {
                woken_ = false;
                return Next::unchanged;
            }
        }
        // The copy arrives now, whenever this thread got to run again: the
        // draw time it says is counted back from here, so that a late
        // wake-up cannot move it from after the arrival to before it.
        const auto now = Clock::now();
        {
            std::lock_guard guard(state_->mutex);
            state_->refreshes.push_back(n);
            state_->asks.push_back(asked);
            state_->handed.push_back(now);
        }
        auto picture = pictureOf(pixels_);
        if (told_) picture.drawnAt = now - lag_ + *told_;
        use(picture);
        return Next::picture;
    }
    void wake() override {
        std::lock_guard guard(mutex_);
        woken_ = true;
        cv_.notify_all();
    }
    bool followsRefresh() const override { return true; }

private:
    std::shared_ptr<State> state_;
    Clock::duration lag_;
    std::optional<Clock::duration> told_;
    std::vector<std::uint8_t> pixels_;
    const Clock::time_point start_ = Clock::now();
    std::mutex mutex_;
    std::condition_variable cv_;
    bool woken_ = false;
};

TEST(CaptureStreamPacing, TheStreamAsksALateCopysSuccessorByItsDrawTime) {
    struct Case {
        const char* name;
        std::optional<Clock::duration> told;
        bool taken;  // whether the draw time is taken
    };
    const Case cases[] = {
        {"the source says when it drew the copy", Clock::duration::zero(), true},
        {"the source doesn't say", std::nullopt, false},
        {"a draw time after the copy arrived is not taken", kI * 2, false},
    };
    constexpr std::size_t kCopies = 7;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = std::make_shared<RefreshSource::State>();
        CaptureSettings settings;
        settings.width = 16;
        settings.height = 16;
        settings.minimumFrameInterval = kInterval;
        settings.showsCursor = false;
        auto open = [&](std::uint32_t, bool) -> common::StatusOr<std::unique_ptr<CompositorPictureSource>> {
            return std::unique_ptr<CompositorPictureSource>(std::make_unique<RefreshSource>(state, kI * 6 / 10, c.told));
        };
        auto stream = makeCompositorCaptureStream(open, 1, settings, nullptr, nullptr);
        ASSERT_TRUE(stream->start().ok());
        const auto copies = [&] {
            std::lock_guard guard(state->mutex);
            return state->refreshes.size();
        };
        EXPECT_TRUE(waitFor([&] { return copies() >= kCopies; }, 20s));
        stream->stop();
        std::lock_guard guard(state->mutex);
        ASSERT_GE(state->refreshes.size(), kCopies);
        std::size_t nextRefreshes = 0;
        for (std::size_t i = 1; i < kCopies; ++i) {
            SCOPED_TRACE(i);
            const auto waited = state->asks[i] - state->handed[i - 1];
            const long step = state->refreshes[i] - state->refreshes[i - 1];
            if (step == 1) ++nextRefreshes;
            if (!c.taken) {
                // Half an interval from the arrival: past the next refresh.
                EXPECT_GE(waited, kI / 2);
                EXPECT_GE(step, 2);
            }
        }
        if (c.taken) EXPECT_GE(nextRefreshes, 1u) << "no copy of the refresh after the one before";
    }
}

// A screen that stands still after its first picture until change() is
// called; counts what it is asked. Like a real source it answers a change
// as it comes, before the ask's deadline.
class StillSource final : public CompositorPictureSource {
public:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        int asks = 0;
        bool changed = false;
        bool woken = false;
        std::vector<Clock::time_point> pictures;
    };
    explicit StillSource(std::shared_ptr<State> state) : state_(std::move(state)), pixels_(16 * 16 * 4, 0x40) {}

    common::StatusOr<Next> next(Clock::time_point deadline, bool again, const Use& use) override {
        std::unique_lock guard(state_->mutex);
        ++state_->asks;
        const bool first = state_->pictures.empty();
        if (!first && !again &&
            !state_->cv.wait_until(guard, deadline, [&] { return state_->changed || state_->woken; }))
            return Next::unchanged;
        state_->woken = false;
        if (!first && !again && !std::exchange(state_->changed, false)) return Next::unchanged;
        state_->pictures.push_back(Clock::now());
        guard.unlock();
        use(pictureOf(pixels_));
        return Next::picture;
    }

    void wake() override {
        std::lock_guard guard(state_->mutex);
        state_->woken = true;
        state_->cv.notify_all();
    }

private:
    std::shared_ptr<State> state_;
    std::vector<std::uint8_t> pixels_;
};

struct StillStream {
    std::shared_ptr<StillSource::State> state = std::make_shared<StillSource::State>();
    std::mutex mutex;
    int idle = 0;
    std::unique_ptr<ScreenCapture::Stream> stream;

    StillStream() {
        CaptureSettings settings;
        settings.width = 16;
        settings.height = 16;
        settings.minimumFrameInterval = 1.0 / 60;
        settings.showsCursor = false;
        auto open = [s = state](std::uint32_t, bool) -> common::StatusOr<std::unique_ptr<CompositorPictureSource>> {
            return std::unique_ptr<CompositorPictureSource>(std::make_unique<StillSource>(s));
        };
        auto onFrame = [this](CaptureFrameStatus status, std::shared_ptr<const CapturedImage>) {
            std::lock_guard guard(mutex);
            if (status == CaptureFrameStatus::idle) ++idle;
        };
        stream = makeCompositorCaptureStream(open, 1, settings, onFrame, nullptr);
    }
    ~StillStream() { stream->stop(); }
    int asks() {
        std::lock_guard guard(state->mutex);
        return state->asks;
    }
    int idles() {
        std::lock_guard guard(mutex);
        return idle;
    }
    std::size_t pictures() {
        std::lock_guard guard(state->mutex);
        return state->pictures.size();
    }
};

// On a still screen the stream does not look once a frame interval (120
// times in two seconds at 60 fps): after the first idle frame it waits for a
// change, saying idle again about once a quiet interval.
TEST(CaptureStreamStillScreen, TwoStillSecondsAskTheSourceAndSayIdleAtMostThreeTimes) {
    StillStream still;
    ASSERT_TRUE(still.stream->start().ok());
    ASSERT_TRUE(waitFor([&] { return still.idles() >= 1; }, 5s));
    const int asks = still.asks(), idles = still.idles();
    std::this_thread::sleep_for(std::chrono::milliseconds(int(2000 * kCaptureQuietInterval)));
    EXPECT_LE(still.asks() - asks, 3);
    EXPECT_LE(still.idles() - idles, 3);
    EXPECT_GE(still.idles() - idles, 1);  // still heard from
}

// A change while the stream rests is taken as it comes, not at the end of
// the quiet interval; and so is the first picture after new settings.
TEST(CaptureStreamStillScreen, AChangeOrNewSettingsWhileQuietAreTakenAtOnce) {
    StillStream still;
    ASSERT_TRUE(still.stream->start().ok());
    ASSERT_TRUE(waitFor([&] { return still.idles() >= 1; }, 5s));
    std::this_thread::sleep_for(100ms);  // well inside the quiet ask

    const auto changedAt = Clock::now();
    {
        std::lock_guard guard(still.state->mutex);
        still.state->changed = true;
        still.state->cv.notify_all();
    }
    ASSERT_TRUE(waitFor([&] { return still.pictures() >= 2; }, 5s));
    {
        std::lock_guard guard(still.state->mutex);
        EXPECT_LT(still.state->pictures.back() - changedAt,
                  std::chrono::duration<double>(kCaptureQuietInterval / 2));
    }

    ASSERT_TRUE(waitFor([&] { return still.idles() >= 2; }, 5s));
    std::this_thread::sleep_for(100ms);
    const auto settingsAt = Clock::now();
    CaptureSettings settings;
    settings.width = 16;
    settings.height = 16;
    settings.minimumFrameInterval = 1.0 / 30;
    settings.showsCursor = false;
    ASSERT_TRUE(still.stream->updateSettings(settings).ok());
    ASSERT_TRUE(waitFor([&] { return still.pictures() >= 3; }, 5s));
    std::lock_guard guard(still.state->mutex);
    EXPECT_LT(still.state->pictures.back() - settingsAt, std::chrono::duration<double>(kCaptureQuietInterval / 2));
}

}  // namespace
}  // namespace tolvane::platform
