// How a capture with a second way watches each stream and switches, over
// ways the test drives (each stream's handlers called by the test, as a
// backend's loop would): what the watching decides, not any desktop's
// picture, which KDEDesktop_test shows against KWin and the portal.

#include "Platform/linux/compose/FallbackScreenCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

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

// Whoever listens for the fall back hears it without the stream's lock
// held: it may call the stream (here from another thread, waited for), on
// the switching thread as in the start that fell back itself.
TEST(FallbackScreenCapture, TheFallBackIsToldWithoutTheStreamsLock) {
    struct Case {
        const char* what;
        bool refusesStart;  // the first way refuses at once, else it ends before a picture
    };
    for (const Case c : {Case{"ended before its first picture", false}, Case{"refused its start", true}}) {
        SCOPED_TRACE(c.what);
        Ways ways(10s);
        std::unique_ptr<ScreenCapture::Stream> stream = ways.capture->makeStream(1, kSettings, nullptr, nullptr);
        std::future<common::Status> changed;
        std::atomic<bool> told{false}, reached{false};
        ways.capture->onFallBack([&](const std::string&) {
            changed = std::async(std::launch::async, [&] { return stream->updateSettings(kSettings); });
            reached = changed.wait_for(5s) == std::future_status::ready;
            told = true;
        });
        ways.first->refuse = c.refusesStart;
        ASSERT_TRUE(stream->start().ok());
        if (!c.refusesStart) ways.first->last()->onStop(common::Status::unavailable("the cast ended"));
        ASSERT_TRUE(waitFor([&] { return told.load(); }, 10s));
        EXPECT_TRUE(reached) << "the listener's call to the stream waited for the stream's lock";
        EXPECT_TRUE(changed.get().ok());
        EXPECT_EQ(ways.second->started(), 1u);
        stream->stop();
    }
}

}  // namespace
}  // namespace tolvane::platform
