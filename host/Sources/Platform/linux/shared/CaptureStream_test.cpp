#include "Platform/linux/shared/CaptureStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <string>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/Clock.h"
#include "common/Log.h"
#include "common/Scheduler.h"
#include "common/TaskRunner.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using common::testing::waitFor;

// Time in the pacing and still-screen tests is the test's own: a manual clock
// whose scheduler runs the stream's loop timers (and the sources' in the
// tests). The clock moves from one timer to the next only once the loop has
// done all it can at the moment the clock stands at, so what the stream and
// its source do depends on that clock alone: a loaded machine cannot move a
// figure. (The pacing on the real clock is CapturePacing_bench's.)
class TestTime {
public:
    // What the test's source has done so far, by any measure that grows
    // (its asks and pictures): work under way on the loop shows there.
    explicit TestTime(std::function<std::size_t()> activity) : activity_(std::move(activity)) {}

    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    Clock::time_point now() const { return clock.now(); }
    // The stream's loop: its source was opened on it (on the starting thread).
    void opened(common::IoLoop& loop) { loop_ = &loop; }

    // Moves the clock to `until`, through every timer due on the way, each
    // at its own time.
    void advanceTo(Clock::time_point until) {
        settle();
        while (const auto due = scheduler.earliestDue()) {
            if (*due > until) break;
            clock.advance(std::max(*due - now(), Clock::duration::zero()));
            settle();
        }
        if (until > now()) clock.advance(until - now());
        settle();
    }
    // Moves the clock on until `done`, for at most `limit`; whether done.
    bool runUntil(const std::function<bool()>& done, Clock::duration limit) {
        const auto end = now() + limit;
        settle();
        while (!done()) {
            const auto due = scheduler.earliestDue();
            if (!due || *due > end) return false;
            clock.advance(std::max(*due - now(), Clock::duration::zero()));
            settle();
        }
        return true;
    }

private:
    // Lets the loop run what was posted to it and what that posts in turn:
    // rounds of a task that waits behind them, until three rounds in a row
    // leave the timers and the source's work as they were.
    void settle() {
        if (!loop_) return;
        auto look = [this] { return std::tuple(scheduler.pending(), scheduler.earliestDue(), activity_()); };
        int same = 0;
        for (auto last = look(); same < 3;) {
            common::waitForPosted(*loop_);
            const auto seen = look();
            same = seen == last ? same + 1 : 0;
            last = seen;
        }
    }

    std::function<std::size_t()> activity_;
    common::IoLoop* loop_ = nullptr;
};

// What a scripted source handed over: when, and whether as a fresh change.
struct Handed {
    Clock::time_point at;
    bool fresh = false;
};

// A screen where something keeps changing (a plain ask always has a picture
// at once) and where fresh changes come a set time after given pictures.
struct Script {
    // Tells a fresh change and holds a change until the time the stream
    // gives for it (held asks), as the X11 source does; without it, only
    // plain asks come, as to screen-copy and PipeWire.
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
    std::vector<Handed> handed;
    std::size_t asks = 0;  // plain and held

    void asked() {
        std::lock_guard guard(mutex);
        ++asks;
    }
    std::size_t count() {
        std::lock_guard guard(mutex);
        return handed.size();
    }
    std::size_t activity() {
        std::lock_guard guard(mutex);
        return asks + handed.size();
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

// Settings of a 16x16 stream at `interval`, without the pointer.
CaptureSettings smallSettings(double interval) {
    CaptureSettings settings;
    settings.width = 16;
    settings.height = 16;
    settings.minimumFrameInterval = interval;
    settings.showsCursor = false;
    return settings;
}

class ScriptedSource final : public CompositorPictureSource {
public:
    ScriptedSource(common::IoLoop& loop, std::shared_ptr<Script> script, const TestTime& time)
        : loop_(loop), script_(std::move(script)), time_(time), pixels_(16 * 16 * 4, 0x40) {}

    // A plain ask always has a picture at once. A held one: the ongoing
    // change is always there, and taken at `from`; a fresh one at
    // `freshFrom`, or as it comes when later.
    void ask(const Ask& ask, Answer answer) override {
        script_->asked();
        if (ask.from == Clock::time_point::min()) return hand(answer, false);
        const auto change = freshChange();
        const auto freshAt = change ? std::max(*change, ask.freshFrom) : Clock::time_point::max();
        const auto at = std::min({freshAt, ask.from, ask.deadline});
        const bool fresh = freshAt <= ask.from;
        const bool picture = at != ask.deadline;
        timer_ = loop_.postDelayed(std::max(at - time_.now(), Clock::duration::zero()),
                                   [this, answer, fresh, picture] {
                                       if (!picture) return answer(Next::unchanged, {});
                                       hand(answer, fresh);
                                   });
    }
    void cancel() override { timer_ = {}; }
    bool holdsChanges() const override { return script_->holds; }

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

    void hand(const Answer& answer, bool fresh) {
        {
            std::lock_guard guard(script_->mutex);
            script_->handed.push_back({time_.now(), fresh});
        }
        answer(Next::picture, pictureOf(pixels_));
    }

    common::IoLoop& loop_;
    std::shared_ptr<Script> script_;
    const TestTime& time_;
    std::vector<std::uint8_t> pixels_;
    common::Timer timer_;
};

constexpr double kInterval = 0.24;
constexpr auto kI = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kInterval));

// Streams the script's screen until it handed `pictures` pictures over.
std::vector<Handed> run(const std::shared_ptr<Script>& script, std::size_t pictures) {
    TestTime time([script] { return script->activity(); });
    const CaptureSettings settings = smallSettings(kInterval);
    auto open = [script, &time](common::IoLoop& loop, std::uint32_t,
                                bool) -> common::StatusOr<std::unique_ptr<CompositorPictureSource>> {
        time.opened(loop);
        return std::unique_ptr<CompositorPictureSource>(std::make_unique<ScriptedSource>(loop, script, time));
    };
    auto stream =
        makeCompositorCaptureStream("test.capture", open, 1, settings, nullptr, nullptr, nullptr, &time.scheduler);
    EXPECT_TRUE(stream->start().ok());
    EXPECT_TRUE(time.runUntil([&] { return script->count() >= pictures; }, kI * int(pictures + 2)));
    stream->stop();
    auto handed = script->take();
    if (handed.size() > pictures) handed.resize(pictures);
    return handed;
}

// However they came, a picture of ongoing change is at least half an
// interval after the one before (a fresh one may follow at once), and n
// pictures after one another span at least n - 2 intervals (no interval of
// the grid holds two pictures), less a quarter (the grid starts again three
// quarters of an interval after a picture that came late, as the first
// may): never more than the frame rate, over any stretch of time.
void expectTheRateKept(const std::vector<Handed>& handed) {
    for (std::size_t i = 0; i < handed.size(); ++i) {
        for (std::size_t j = i + 1; j < handed.size(); ++j) {
            const auto least = j == i + 1 ? (handed[j].fresh ? Clock::duration::zero() : kI / 2)
                                          : kI * int(j - i - 1) - kI / 4;
            EXPECT_GE(handed[j].at - handed[i].at, least) << "pictures " << i << " and " << j;
        }
    }
}

TEST(CaptureStreamPacing, AFreshChangeGoesAsItComesWhileOngoingChangeKeepsTheGrid) {
    struct Case {
        const char* name;
        bool holds;             // the source tells a fresh change and holds a change until its time
        Clock::duration delay;  // of the fresh change after picture 3
        bool early;             // whether picture 4 comes before the grid's point
    };
    const Case cases[] = {
        {"fresh change just after a picture goes as it comes", true, 2ms, true},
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
                // Just as the change came, well before the grid's point.
                EXPECT_EQ(gap, c.delay);
            } else {
                // Ongoing change: at the grid's points, a whole interval
                // after the picture before (the one after a fresh picture
                // takes the next point: the grid moved on).
                EXPECT_EQ(gap, i == 5 && c.early ? kI * 2 - c.delay : kI);
            }
        }
    }
}

TEST(CaptureStreamPacing, FreshChangeAfterEveryPictureNeverRaisesTheRate) {
    auto script = std::make_shared<Script>();
    script->alwaysFresh = true;
    const auto handed = run(script, 12);
    ASSERT_EQ(handed.size(), 12u);
    expectTheRateKept(handed);
    // The second picture goes as its change comes, in the place of the
    // grid's next point; each one after it waits for the point before its
    // own (its change came long before), and so they keep to the first
    // picture's grid, one a point: the rate is the frame rate's.
    EXPECT_TRUE(handed[1].fresh);
    EXPECT_EQ(handed[1].at - handed[0].at, 1ms);
    for (std::size_t k = 2; k < handed.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(handed[k].fresh);
        EXPECT_EQ(handed[k].at - handed[0].at, kI * int(k - 1));
    }
}

// A source that holds a change until its time is asked once a picture:
// the stream's loop sleeps until the source answers.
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

// The same compositor through the stream and its loop: where the source says
// when it drew the copy the stream asks again without waiting half an
// interval after the copy arrived, and takes the next refresh; where it
// doesn't, or says a time after the arrival, it waits that half interval and
// misses the next refresh.
class RefreshSource final : public CompositorPictureSource {
public:
    struct State {
        std::mutex mutex;
        std::vector<long> refreshes;            // the refreshes copied, by number
        std::vector<Clock::time_point> asks;    // when each copy was asked for
        std::vector<Clock::time_point> handed;  // and handed over
        std::size_t activity() {
            std::lock_guard guard(mutex);
            return refreshes.size();
        }
    };
    RefreshSource(common::IoLoop& loop, std::shared_ptr<State> state, const TestTime& time, Clock::duration lag,
                  std::optional<Clock::duration> told)
        : loop_(loop),
          state_(std::move(state)),
          time_(time),
          lag_(lag),
          told_(told),
          pixels_(16 * 16 * 4, 0x40),
          start_(time.now()) {}

    void ask(const Ask&, Answer answer) override {
        const auto asked = time_.now();
        const long n = long((asked - start_) / kI) + 1;
        const auto refresh = start_ + kI * n;
        timer_ = loop_.postDelayed(std::max(refresh + lag_ - asked, Clock::duration::zero()), [=, this] {
            const auto now = time_.now();
            {
                std::lock_guard guard(state_->mutex);
                state_->refreshes.push_back(n);
                state_->asks.push_back(asked);
                state_->handed.push_back(now);
            }
            auto picture = pictureOf(pixels_);
            if (told_) picture.drawnAt = now - lag_ + *told_;
            answer(Next::picture, picture);
        });
    }
    void cancel() override { timer_ = {}; }
    bool followsRefresh() const override { return true; }

private:
    common::IoLoop& loop_;
    std::shared_ptr<State> state_;
    const TestTime& time_;
    Clock::duration lag_;
    std::optional<Clock::duration> told_;
    std::vector<std::uint8_t> pixels_;
    const Clock::time_point start_;
    common::Timer timer_;
};

TEST(CaptureStreamPacing, TheStreamAsksALateCopysSuccessorByItsDrawTime) {
    struct Case {
        const char* name;
        std::optional<Clock::duration> told;
        long step;  // between the refreshes copied
    };
    const Case cases[] = {
        {"the source says when it drew the copy", Clock::duration::zero(), 1},
        {"the source doesn't say", std::nullopt, 2},
        {"a draw time after the copy arrived is not taken", kI * 2, 2},
    };
    constexpr std::size_t kCopies = 7;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = std::make_shared<RefreshSource::State>();
        TestTime time([state] { return state->activity(); });
        const CaptureSettings settings = smallSettings(kInterval);
        auto open = [&](common::IoLoop& loop, std::uint32_t,
                        bool) -> common::StatusOr<std::unique_ptr<CompositorPictureSource>> {
            time.opened(loop);
            return std::unique_ptr<CompositorPictureSource>(
                std::make_unique<RefreshSource>(loop, state, time, kI * 6 / 10, c.told));
        };
        auto stream =
            makeCompositorCaptureStream("test.capture", open, 1, settings, nullptr, nullptr, nullptr, &time.scheduler);
        ASSERT_TRUE(stream->start().ok());
        EXPECT_TRUE(time.runUntil([&] { return state->activity() >= kCopies; }, kI * int(3 * kCopies)));
        stream->stop();
        std::lock_guard guard(state->mutex);
        ASSERT_GE(state->refreshes.size(), kCopies);
        for (std::size_t i = 1; i < kCopies; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(state->refreshes[i] - state->refreshes[i - 1], c.step);
            const auto waited = state->asks[i] - state->handed[i - 1];
            // Where the draw time is not taken: half an interval from the arrival.
            if (c.step == 2) EXPECT_GE(waited, kI / 2);
        }
    }
}

// A screen that stands still after its first picture until change() is
// called; counts what it is asked. Like a real source it answers a change
// as it comes, before the ask's deadline.
class StillSource final : public CompositorPictureSource {
public:
    struct State {
        std::mutex mutex;
        int asks = 0;
        bool changed = false;
        std::vector<Clock::time_point> pictures;
        // Makes the source on its loop look at `changed` again.
        std::function<void()> look;

        void change() {
            std::function<void()> poke;
            {
                std::lock_guard guard(mutex);
                changed = true;
                poke = look;
            }
            if (poke) poke();
        }
        std::size_t activity() {
            std::lock_guard guard(mutex);
            return std::size_t(asks) + pictures.size();
        }
    };
    StillSource(common::IoLoop& loop, std::shared_ptr<State> state, const TestTime& time)
        : loop_(loop), state_(std::move(state)), time_(time), pixels_(16 * 16 * 4, 0x40) {
        std::lock_guard guard(state_->mutex);
        state_->look = [&loop, alive = std::weak_ptr<int>(alive_), this] {
            loop.post([alive, this] {
                if (alive.lock()) look();
            });
        };
    }
    ~StillSource() override {
        std::lock_guard guard(state_->mutex);
        state_->look = nullptr;
    }

    void ask(const Ask& ask, Answer answer) override {
        bool now = false;
        {
            std::lock_guard guard(state_->mutex);
            ++state_->asks;
            now = state_->pictures.empty() || ask.again;
        }
        answer_ = std::move(answer);
        if (now) return hand();
        deadline_ = loop_.postDelayed(std::max(ask.deadline - time_.now(), Clock::duration::zero()), [this] {
            Answer answer = std::exchange(answer_, nullptr);
            if (answer) answer(Next::unchanged, {});
        });
        look();
    }
    void cancel() override {
        answer_ = nullptr;
        deadline_ = {};
    }

private:
    void look() {
        if (!answer_) return;
        {
            std::lock_guard guard(state_->mutex);
            if (!std::exchange(state_->changed, false)) return;
        }
        hand();
    }
    void hand() {
        deadline_ = {};
        {
            std::lock_guard guard(state_->mutex);
            state_->pictures.push_back(time_.now());
        }
        Answer answer = std::exchange(answer_, nullptr);
        answer(Next::picture, pictureOf(pixels_));
    }

    common::IoLoop& loop_;
    std::shared_ptr<State> state_;
    const TestTime& time_;
    std::vector<std::uint8_t> pixels_;
    Answer answer_;
    common::Timer deadline_;
    std::shared_ptr<int> alive_ = std::make_shared<int>();
};

struct StillStream {
    std::shared_ptr<StillSource::State> state = std::make_shared<StillSource::State>();
    TestTime time{[s = state] { return s->activity(); }};
    std::mutex mutex;
    int idle = 0;
    std::unique_ptr<ScreenCapture::Stream> stream;

    StillStream() {
        const CaptureSettings settings = smallSettings(1.0 / 60);
        auto open = [s = state, this](common::IoLoop& loop, std::uint32_t,
                                      bool) -> common::StatusOr<std::unique_ptr<CompositorPictureSource>> {
            time.opened(loop);
            return std::unique_ptr<CompositorPictureSource>(std::make_unique<StillSource>(loop, s, time));
        };
        auto onFrame = [this](CaptureFrameStatus status, std::shared_ptr<const CapturedImage>) {
            std::lock_guard guard(mutex);
            if (status == CaptureFrameStatus::idle) ++idle;
        };
        stream = makeCompositorCaptureStream("test.capture", open, 1, settings, onFrame, nullptr, nullptr,
                                             &time.scheduler);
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
    Clock::time_point lastPicture() {
        std::lock_guard guard(state->mutex);
        return state->pictures.back();
    }
};

const auto kQuiet = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kCaptureQuietInterval));

// On a still screen the stream does not look once a frame interval (120
// times in two seconds at 60 fps): after the first idle frame it waits for a
// change, saying idle again once a quiet interval.
TEST(CaptureStreamStillScreen, TwoStillSecondsAskTheSourceAndSayIdleAtMostThreeTimes) {
    StillStream still;
    ASSERT_TRUE(still.stream->start().ok());
    ASSERT_TRUE(still.time.runUntil([&] { return still.idles() >= 1; }, 1s));
    const int asks = still.asks(), idles = still.idles();
    still.time.advanceTo(still.time.now() + kQuiet * 2);
    EXPECT_LE(still.asks() - asks, 3);
    EXPECT_GE(still.idles() - idles, 1);  // still heard from
    EXPECT_LE(still.idles() - idles, 3);
}

// A change while the stream rests is taken as it comes, not at the end of
// the quiet interval; and so is the first picture after new settings.
TEST(CaptureStreamStillScreen, AChangeOrNewSettingsWhileQuietAreTakenAtOnce) {
    StillStream still;
    ASSERT_TRUE(still.stream->start().ok());
    ASSERT_TRUE(still.time.runUntil([&] { return still.idles() >= 1; }, 1s));
    still.time.advanceTo(still.time.now() + kQuiet / 4);  // well inside the quiet ask

    const auto changedAt = still.time.now();
    still.state->change();
    ASSERT_TRUE(still.time.runUntil([&] { return still.pictures() >= 2; }, kQuiet));
    EXPECT_EQ(still.lastPicture(), changedAt);

    ASSERT_TRUE(still.time.runUntil([&] { return still.idles() >= 2; }, kQuiet * 2));
    still.time.advanceTo(still.time.now() + kQuiet / 4);
    const auto settingsAt = still.time.now();
    ASSERT_TRUE(still.stream->updateSettings(smallSettings(1.0 / 30)).ok());
    ASSERT_TRUE(still.time.runUntil([&] { return still.pictures() >= 3; }, kQuiet));
    EXPECT_EQ(still.lastPicture(), settingsAt);
}

// A source whose first picture comes at once and whose second is slow: a
// copy the compositor takes its time over (`slow`), or one that does not come
// back until `release` is set (a call into a compositor that hangs); or, with
// `endWith`, whose second ask ends it with that failure. endBetweenAsks()
// ends it as an event on its loop (whenEnded).
class FaultSource final : public CompositorPictureSource {
public:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int asks = 0;
        bool inSecond = false;  // the second picture is under way
        bool gone = false;      // the source was destroyed
        Clock::duration slow{};
        std::optional<std::shared_future<void>> release;
        std::optional<common::Status> endWith;
        common::IoLoop* loop = nullptr;
        Ended ended;  // what the stream listens with

        // The source ends, told on its loop as an event.
        void endBetweenAsks(common::Status why) {
            common::IoLoop* on = nullptr;
            {
                std::lock_guard guard(mutex);
                on = loop;
            }
            on->post([this, why] {
                Ended tell;
                {
                    std::lock_guard guard(mutex);
                    tell = std::exchange(ended, nullptr);
                }
                if (tell) tell(why);
            });
        }
    };
    FaultSource(common::IoLoop& loop, std::shared_ptr<State> state)
        : loop_(loop), state_(std::move(state)), pixels_(16 * 16 * 4, 0x40) {
        std::lock_guard guard(state_->mutex);
        state_->loop = &loop;
    }
    ~FaultSource() override {
        std::lock_guard guard(state_->mutex);
        state_->gone = true;
        state_->changed.notify_all();
    }

    void ask(const Ask&, Answer answer) override {
        int asks = 0;
        std::optional<common::Status> endWith;
        {
            std::lock_guard guard(state_->mutex);
            asks = ++state_->asks;
            endWith = state_->endWith;
        }
        // Answered outside the state's lock: a handler may stop the stream.
        if (asks == 2 && endWith) return answer(*endWith, {});
        if (asks == 1) return answer(Next::picture, pictureOf(pixels_));
        if (asks > 2) return;  // nothing more comes
        // The second picture, in a task of its own on the loop.
        loop_.post([this, answer] {
            std::optional<std::shared_future<void>> release;
            Clock::duration slow{};
            {
                std::lock_guard guard(state_->mutex);
                state_->inSecond = true;
                state_->changed.notify_all();
                release = state_->release;
                slow = state_->slow;
            }
            if (release) release->wait_for(20s);
            std::this_thread::sleep_for(slow);
            answer(Next::picture, pictureOf(pixels_));
        });
    }
    void cancel() override {}
    void whenEnded(Ended ended) override {
        std::lock_guard guard(state_->mutex);
        state_->ended = std::move(ended);
    }

private:
    common::IoLoop& loop_;
    std::shared_ptr<State> state_;
    std::vector<std::uint8_t> pixels_;
};

// A stream of a FaultSource (display 1; display 2 cannot be opened),
// counting what it delivers; a handler that stops the stream itself where
// the test says so (`stopIn`), noting how long that stop took.
struct FaultStream {
    enum class StopIn { none, firstPicture, stopHandler };
    std::shared_ptr<FaultSource::State> state = std::make_shared<FaultSource::State>();
    std::mutex mutex;
    int complete = 0;
    std::vector<std::string> stops;
    StopIn stopIn = StopIn::none;
    std::optional<Clock::duration> ownStopTook;
    std::unique_ptr<ScreenCapture::Stream> stream;

    explicit FaultStream(double interval = 1.0 / 60, StopIn stopIn = StopIn::none) : stopIn(stopIn) {
        const CaptureSettings settings = smallSettings(interval);
        auto open = [s = state](common::IoLoop& loop, std::uint32_t display,
                                bool) -> common::StatusOr<std::unique_ptr<CompositorPictureSource>> {
            if (display == 2) return common::Status::notFound("display 2 is not available");
            return std::unique_ptr<CompositorPictureSource>(std::make_unique<FaultSource>(loop, s));
        };
        auto onFrame = [this](CaptureFrameStatus status, std::shared_ptr<const CapturedImage>) {
            {
                std::lock_guard guard(mutex);
                if (status == CaptureFrameStatus::complete) ++complete;
            }
            if (this->stopIn == StopIn::firstPicture) stopFromHandler();
        };
        auto onStop = [this](const common::Status& why) {
            {
                std::lock_guard guard(mutex);
                stops.push_back(why.text());
            }
            if (this->stopIn == StopIn::stopHandler) stopFromHandler();
        };
        stream = makeCompositorCaptureStream("test.capture", open, 1, settings, onFrame, onStop);
    }
    ~FaultStream() { stream->stop(); }
    void stopFromHandler() {
        const auto asked = Clock::now();
        stream->stop();
        std::lock_guard guard(mutex);
        ownStopTook = Clock::now() - asked;
    }
    std::optional<Clock::duration> handlerStopTook() {
        std::lock_guard guard(mutex);
        return ownStopTook;
    }
    int completes() {
        std::lock_guard guard(mutex);
        return complete;
    }
    std::vector<std::string> stopped() {
        std::lock_guard guard(mutex);
        return stops;
    }
    // Waits until the second picture is under way on the loop.
    bool inSecond() {
        std::unique_lock guard(state->mutex);
        return state->changed.wait_for(guard, 5s, [&] { return state->inSecond; });
    }
    bool gone(Clock::duration limit = 0s) {
        std::unique_lock guard(state->mutex);
        return state->changed.wait_for(guard, limit, [&] { return state->gone; });
    }
};

// A stop while the source is in the middle of handing over a picture waits
// for it, and that picture is not delivered: once stop returns, the source
// is gone and no handler runs again.
TEST(CaptureStreamFaults, AStopWhileAPictureIsHandedOverWaitsForItAndDeliversNothingAfter) {
    FaultStream f;
    f.state->slow = 300ms;
    ASSERT_TRUE(f.stream->start().ok());
    ASSERT_TRUE(f.inSecond());
    const auto asked = Clock::now();
    f.stream->stop();
    const auto took = Clock::now() - asked;
    EXPECT_GE(took, 200ms) << "stop did not wait for the picture under way";
    EXPECT_LT(took, kCaptureStopLimit);
    EXPECT_TRUE(f.gone()) << "the source outlived stop";
    EXPECT_EQ(f.completes(), 1) << "the picture under way at stop was delivered";
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(f.completes(), 1);
    EXPECT_TRUE(f.stopped().empty()) << "a stop asked for is not the system ending the stream";
}

// A loop stuck in a call that does not return is not waited for past the
// limit: stop returns with one log line, and the loop, once the call
// returns, delivers nothing and ends by itself, letting the source go.
TEST(CaptureStreamFaults, ALoopStuckPastTheLimitIsLeftToEndOnItsOwn) {
    Log::Capture log;
    FaultStream f;
    std::promise<void> release;
    f.state->release = release.get_future().share();
    ASSERT_TRUE(f.stream->start().ok());
    ASSERT_TRUE(f.inSecond());
    const auto asked = Clock::now();
    f.stream->stop();
    const auto took = Clock::now() - asked;
    EXPECT_GE(took, kCaptureStopLimit - 100ms);
    EXPECT_LT(took, kCaptureStopLimit + 3s) << "stop hung on a stuck loop";
    EXPECT_EQ(log.count("the capture loop test.capture did not stop within 5 s"), 1u);
    EXPECT_FALSE(f.gone());
    release.set_value();
    EXPECT_TRUE(f.gone(10s)) << "the loop never ended once the call returned";
    EXPECT_EQ(f.completes(), 1) << "a picture was delivered after stop returned";
    EXPECT_TRUE(f.stopped().empty());
}

// A source that ends (its display went away) ends the stream once, with the
// source's reason; so does a new display that cannot be opened. Nothing is
// asked or delivered after.
TEST(CaptureStreamFaults, ADisplayThatGoesAwayEndsTheStreamOnceWithTheReason) {
    struct Case {
        const char* name;
        bool sourceEnds;  // else the stream moves to display 2, which cannot be opened
        std::string reason;
    };
    const Case cases[] = {
        {"the source ends", true, "display 1 went away"},
        {"the new display cannot be opened", false, "display 2 is not available"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Log::Capture log;
        FaultStream f;
        if (c.sourceEnds) f.state->endWith = common::Status::notFound(c.reason);
        ASSERT_TRUE(f.stream->start().ok());
        // Without an end, two pictures come and the third ask waits.
        const int pictures = c.sourceEnds ? 1 : 2;
        ASSERT_TRUE(waitFor([&] { return f.completes() == pictures; }, 5s));
        if (!c.sourceEnds) ASSERT_TRUE(f.stream->updateDisplay(2).ok());
        ASSERT_TRUE(waitFor([&] { return !f.stopped().empty(); }, 5s));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(f.stopped(), std::vector<std::string>{c.reason});
        EXPECT_EQ(log.count("screen capture ended: " + c.reason), 1u);
        EXPECT_EQ(f.completes(), pictures);
        if (c.sourceEnds) {
            std::lock_guard guard(f.state->mutex);
            EXPECT_EQ(f.state->asks, 2) << "an ended source was asked again";
        }
    }
}

// A handler may stop its own stream, from a picture or from the stream's
// end: the stop returns at once (the loop it runs on is not waited for),
// nothing is delivered after, and the source and the loop go once the
// handler's task is over.
TEST(CaptureStreamFaults, AHandlerStoppingItsOwnStreamReturnsAtOnceAndTheSourceGoesAfter) {
    struct Case {
        const char* name;
        FaultStream::StopIn stopIn;
        std::vector<std::string> stops;
        int asks;
    };
    const Case cases[] = {
        {"from the first picture", FaultStream::StopIn::firstPicture, {}, 1},
        {"from the stop handler", FaultStream::StopIn::stopHandler, {"display 1 went away"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FaultStream f(1.0 / 60, c.stopIn);
        f.state->endWith = common::Status::notFound("display 1 went away");
        ASSERT_TRUE(f.stream->start().ok());
        ASSERT_TRUE(waitFor([&] { return f.handlerStopTook().has_value(); }, 5s)) << "the handler's stop never returned";
        EXPECT_LT(*f.handlerStopTook(), 500ms) << "a handler's stop waited for its own loop";
        EXPECT_TRUE(f.gone(5s)) << "the source outlived a stop from its own handler";
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(f.completes(), 1);
        EXPECT_EQ(f.stopped(), c.stops);
        std::lock_guard guard(f.state->mutex);
        EXPECT_EQ(f.state->asks, c.asks) << "a stopped stream asked its source again";
    }
}

// A source that ends while the stream waits for the next picture's time (a
// long frame interval: no ask under way) ends the stream as it happens, with
// its reason, not at the next ask.
TEST(CaptureStreamFaults, ASourceThatEndsBetweenAsksEndsTheStreamAtOnce) {
    Log::Capture log;
    FaultStream f(30.0);
    ASSERT_TRUE(f.stream->start().ok());
    ASSERT_TRUE(waitFor([&] { return f.completes() == 1; }, 5s));
    std::this_thread::sleep_for(50ms);
    const auto ended = Clock::now();
    f.state->endBetweenAsks(common::Status::unavailable("lost the connection to the compositor"));
    ASSERT_TRUE(waitFor([&] { return !f.stopped().empty(); }, 5s));
    EXPECT_LT(Clock::now() - ended, 1s);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(f.stopped(), std::vector<std::string>{"lost the connection to the compositor"});
    EXPECT_EQ(log.count("screen capture ended: lost the connection to the compositor"), 1u);
    std::lock_guard guard(f.state->mutex);
    EXPECT_EQ(f.state->asks, 1) << "an ended source was asked again";
}

}  // namespace
}  // namespace tolvane::platform
