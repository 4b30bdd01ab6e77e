// How a capture with a second way watches each stream and switches, over
// ways the test drives (each stream's handlers called by the test, as a
// backend's loop would): what the watching decides, not any desktop's
// picture, which KDEDesktop_test shows against KWin and the portal.

#include "Platform/linux/compose/FallbackScreenCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/Log.h"
#include "common/testing/WaitFor.h"

namespace tolvane::platform {
namespace {

using common::testing::waitFor;
using namespace std::chrono_literals;

// A way to the picture whose streams keep their handlers for the test.
class DrivenWay final : public ScreenCapture {
public:
    struct Made {
        FrameHandler onFrame;
        StopHandler onStop;
        std::function<void()> streaming;
        std::atomic<bool> started{false};
        std::atomic<bool> stopped{false};
    };

    // The first way's streams, told when they stream.
    FallbackScreenCapture::WatchedStream watched() {
        return [this](std::uint32_t, const CaptureSettings&, FrameHandler onFrame, StopHandler onStop,
                      std::function<void()> streaming) {
            return make(std::move(onFrame), std::move(onStop), std::move(streaming));
        };
    }

    common::StatusOr<std::vector<std::uint32_t>> shareableDisplays() override {
        return std::vector<std::uint32_t>{1};
    }
    std::unique_ptr<Stream> makeStream(std::uint32_t, const CaptureSettings&, FrameHandler onFrame,
                                       StopHandler onStop) override {
        return make(std::move(onFrame), std::move(onStop), {});
    }

    // The streams made so far, the last one last.
    std::shared_ptr<Made> last() {
        std::lock_guard guard(mutex_);
        return made_.empty() ? nullptr : made_.back();
    }
    std::size_t started() {
        std::lock_guard guard(mutex_);
        std::size_t n = 0;
        for (const auto& m : made_) n += m->started;
        return n;
    }

    // Whether the next stream refuses its start.
    std::atomic<bool> refuse{false};

private:
    class DrivenStream final : public Stream {
    public:
        DrivenStream(std::shared_ptr<Made> made, const std::atomic<bool>& refuse)
            : made_(std::move(made)), refuse_(refuse.load()) {}
        common::Status start() override {
            if (refuse_) return common::Status::unavailable("refused");
            made_->started = true;
            return {};
        }
        void stop() override { made_->stopped = true; }
        common::Status updateSettings(const CaptureSettings&) override { return {}; }
        common::Status updateDisplay(std::uint32_t) override { return {}; }

    private:
        std::shared_ptr<Made> made_;
        bool refuse_;
    };

    std::unique_ptr<Stream> make(FrameHandler onFrame, StopHandler onStop, std::function<void()> streaming) {
        auto made = std::make_shared<Made>();
        made->onFrame = std::move(onFrame);
        made->onStop = std::move(onStop);
        made->streaming = std::move(streaming);
        std::lock_guard guard(mutex_);
        made_.push_back(made);
        return std::make_unique<DrivenStream>(made, refuse);
    }

    std::mutex mutex_;
    std::vector<std::shared_ptr<Made>> made_;
};

struct Ways {
    std::shared_ptr<DrivenWay> first = std::make_shared<DrivenWay>();
    std::shared_ptr<DrivenWay> second = std::make_shared<DrivenWay>();
    std::shared_ptr<FallbackScreenCapture> capture;
    explicit Ways(std::chrono::milliseconds bound) {
        FallbackCaptureOptions options;
        options.bound = bound;
        capture = std::make_shared<FallbackScreenCapture>(first, first->watched(), second,
                                                          [] { return common::Status(); }, options);
    }
};

const CaptureSettings kSettings{};

void picture(DrivenWay::Made& made) {
    made.onFrame(CaptureFrameStatus::complete, std::make_shared<CapturedImage>());
}

// A stream stopped and started again is watched afresh: neither a picture
// its last run had, nor the timer its last run set, counts for the new run.
TEST(FallbackScreenCapture, AStreamStartedAgainIsWatchedAfresh) {
    constexpr auto kBound = 300ms;
    {
        SCOPED_TRACE("the last run had its picture");
        Ways ways(kBound);
        auto stream = ways.capture->makeStream(1, kSettings, nullptr, nullptr);
        ASSERT_TRUE(stream->start().ok());
        ways.first->last()->streaming();
        picture(*ways.first->last());
        stream->stop();
        ASSERT_TRUE(stream->start().ok());
        ways.first->last()->streaming();
        EXPECT_TRUE(waitFor([&] { return ways.second->started() == 1; }, 10s)) << "the silent run was not watched";
        EXPECT_NE(ways.capture->fellBack().find("gave no picture within 300 ms"), std::string::npos)
            << ways.capture->fellBack();
        stream->stop();
    }
    {
        SCOPED_TRACE("the last run's timer comes during the next run");
        Ways ways(kBound);
        auto stream = ways.capture->makeStream(1, kSettings, nullptr, nullptr);
        ASSERT_TRUE(stream->start().ok());
        ways.first->last()->streaming();
        stream->stop();
        ASSERT_TRUE(stream->start().ok());
        // The new run has not reached "streaming": nothing is due for it.
        std::this_thread::sleep_for(3 * kBound);
        EXPECT_EQ(ways.capture->fellBack(), "");
        EXPECT_EQ(ways.second->started(), 0u);
        ways.first->last()->streaming();
        EXPECT_TRUE(waitFor([&] { return ways.second->started() == 1; }, 10s));
        stream->stop();
    }
}

// A fall back lasts one session: the stream that fell back stays on the
// second way when started again, counted while it runs; the next stream
// tries the first way again, and each start says which way and why. A
// restart of the fallen-back stream whose second way is no longer ready
// ends with why and starts nothing (no dialog mid-session).
TEST(FallbackScreenCapture, AFallBackLastsOneSession) {
    constexpr auto kBound = 200ms;
    std::atomic<bool> ready{true};
    FallbackCaptureOptions options;
    options.bound = kBound;
    auto first = std::make_shared<DrivenWay>();
    auto second = std::make_shared<DrivenWay>();
    auto capture = std::make_shared<FallbackScreenCapture>(
        first, first->watched(), second,
        [&]() -> common::Status {
            if (ready) return {};
            return common::Status::permissionDenied("the portal is not allowed yet");
        },
        options);
    Log::Capture log;

    auto session = capture->makeStream(1, kSettings, nullptr, nullptr);
    ASSERT_TRUE(session->start().ok());
    EXPECT_EQ(log.count("info [video] the picture goes through KWin's screen casts (the ScreenCast portal where they "
                        "give no picture within 200 ms)"),
              1u)
        << ::testing::PrintToString(log.lines());
    first->last()->streaming();
    ASSERT_TRUE(waitFor([&] { return second->started() == 1; }, 10s));
    EXPECT_EQ(capture->onSecondWay(), 1);
    EXPECT_TRUE(waitFor([&] {
        return log.count("WARN [video] KWin's screen casts gave no picture within 200 ms of streaming; the picture "
                         "goes through the ScreenCast portal for the rest of this session") == 1;
    }, 10s)) << ::testing::PrintToString(log.lines());
    session->stop();
    EXPECT_EQ(capture->onSecondWay(), 0);

    // The same session started again stays on the second way.
    ASSERT_TRUE(session->start().ok());
    EXPECT_EQ(second->started(), 2u);
    EXPECT_EQ(first->started(), 1u);
    EXPECT_EQ(capture->onSecondWay(), 1);
    session->stop();
    ready = false;
    const auto refused = session->start();
    EXPECT_EQ(refused.code(), common::StatusCode::permissionDenied) << refused.text();
    EXPECT_NE(refused.text().find("for the rest of this session, and the portal is not allowed yet"),
              std::string::npos)
        << refused.text();
    EXPECT_EQ(second->started(), 2u);
    EXPECT_EQ(capture->onSecondWay(), 0);
    session->stop();
    ready = true;

    // The next session tries the first way again, and says why.
    EXPECT_NE(capture->fellBack().find("gave no picture within 200 ms"), std::string::npos) << capture->fellBack();
    auto next = capture->makeStream(1, kSettings, nullptr, nullptr);
    ASSERT_TRUE(next->start().ok());
    EXPECT_EQ(first->started(), 2u);
    EXPECT_EQ(capture->onSecondWay(), 0);
    EXPECT_EQ(log.count("info [video] the picture goes through KWin's screen casts again (the last session's went "
                        "through the ScreenCast portal: KWin's screen casts gave no picture within 200 ms of "
                        "streaming)"),
              1u)
        << ::testing::PrintToString(log.lines());
    first->last()->streaming();
    picture(*first->last());
    std::this_thread::sleep_for(3 * kBound);
    EXPECT_EQ(second->started(), 2u);
    EXPECT_EQ(capture->fellBack(), "");
    next->stop();
}

// A first way that ends before its first picture, or refuses its start,
// falls back in that session; without a second way the stream ends (or
// does not start) with why.
TEST(FallbackScreenCapture, AFirstWayThatEndsOrRefusesFallsBackOrEndsWithWhy) {
    struct Case {
        const char* what;
        bool refusesStart;  // the first way refuses at once, else it ends before a picture
        bool second;
    };
    const Case cases[] = {{"ended before its first picture", false, true},
                          {"refused its start", true, true},
                          {"ended, no second way", false, false},
                          {"refused, no second way", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto first = std::make_shared<DrivenWay>();
        auto second = std::make_shared<DrivenWay>();
        auto capture = std::make_shared<FallbackScreenCapture>(first, first->watched(), c.second ? second : nullptr,
                                                               [] { return common::Status(); });
        std::mutex mutex;
        std::optional<std::string> stopped;
        auto stream = capture->makeStream(1, kSettings, nullptr, [&](const common::Status& why) {
            std::lock_guard guard(mutex);
            stopped = why.text();
        });
        first->refuse = c.refusesStart;
        const auto started = stream->start();
        if (!c.refusesStart) {
            ASSERT_TRUE(started.ok());
            first->last()->onStop(common::Status::unavailable("the cast ended"));
        }
        if (c.second) {
            EXPECT_TRUE(started.ok()) << started.text();
            EXPECT_TRUE(waitFor([&] { return second->started() == 1; }, 10s));
            EXPECT_EQ(capture->onSecondWay(), 1);
        } else if (c.refusesStart) {
            EXPECT_FALSE(started.ok());
        } else {
            ASSERT_TRUE(waitFor([&] {
                std::lock_guard guard(mutex);
                return stopped.has_value();
            }, 10s));
            std::lock_guard guard(mutex);
            EXPECT_NE(stopped->find("ended before their first picture (the cast ended), and the ScreenCast portal "
                                    "does not serve"),
                      std::string::npos)
                << *stopped;
        }
        stream->stop();
        EXPECT_EQ(capture->onSecondWay(), 0);
    }
}

}  // namespace
}  // namespace tolvane::platform
