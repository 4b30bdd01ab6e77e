// The capture stream's pacing on the real clock, where the loop's wake-ups
// come as late as the machine makes them (its tests drive it on a clock of
// their own). A source that tells a fresh change from ongoing change, with a
// fresh change 1 ms after every picture (someone typing over a video): the
// stream hands them over one a point of its grid, so "frames/s" stays the
// asked rate; "gap_median_ms" and "gap_p95_ms" are the times between one
// picture and the next (the interval, moved by how late the loop wakes and
// hands over), and "off_grid" the share of gaps more than a quarter interval
// off it, which a busy machine raises. Goal: the asked rate within 1 %, the
// median gap within 1 ms of the interval.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "Platform/linux/shared/CaptureStream.h"

namespace tolvane::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Pictures handed over, by when.
struct Pictures {
    std::mutex mutex;
    std::condition_variable more;
    std::vector<Clock::time_point> at;
};

// Ongoing change always there, a fresh one 1 ms after each picture; holds a
// change until the time the stream gives for it, as the X11 source does.
class TypingOverVideo final : public CompositorPictureSource {
public:
    TypingOverVideo(common::IoLoop& loop, Pictures& pictures) : loop_(loop), pictures_(pictures), pixels_(16 * 16 * 4) {}

    void ask(const Ask& ask, Answer answer) override {
        if (ask.from == Clock::time_point::min()) return hand(answer);
        const auto fresh = std::max(last_ + std::chrono::milliseconds(1), ask.freshFrom);
        const auto at = std::min({fresh, ask.from, ask.deadline});
        timer_ = loop_.postDelayed(std::max(at - Clock::now(), Clock::duration::zero()),
                                   [this, answer] { hand(answer); });
    }
    void cancel() override { timer_ = {}; }
    bool holdsChanges() const override { return true; }

private:
    void hand(const Answer& answer) {
        last_ = Clock::now();
        {
            std::lock_guard guard(pictures_.mutex);
            pictures_.at.push_back(last_);
        }
        pictures_.more.notify_all();
        Picture p;
        p.pixels = pixels_.data();
        p.stride = 16 * 4;
        p.width = 16;
        p.height = 16;
        answer(Next::picture, p);
    }

    common::IoLoop& loop_;
    Pictures& pictures_;
    std::vector<std::uint8_t> pixels_;
    Clock::time_point last_ = Clock::now();
    common::Timer timer_;
};

void typingOverVideo(benchmark::State& state) {
    const double fps = double(state.range(0));
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / fps));
    constexpr std::size_t kPictures = 180;
    std::vector<double> gaps;
    double rate = 0;
    double offGrid = 0;
    for (auto _ : state) {
        Pictures pictures;
        CaptureSettings settings;
        settings.width = 16;
        settings.height = 16;
        settings.minimumFrameInterval = 1 / fps;
        settings.showsCursor = false;
        auto open = [&pictures](common::IoLoop& loop, std::uint32_t,
                                bool) -> common::StatusOr<std::unique_ptr<CompositorPictureSource>> {
            return std::unique_ptr<CompositorPictureSource>(std::make_unique<TypingOverVideo>(loop, pictures));
        };
        auto stream = makeCompositorCaptureStream("bench.capture", open, 1, settings, nullptr, nullptr);
        if (!stream->start().ok()) {
            state.SkipWithError("the stream did not start");
            return;
        }
        std::unique_lock lock(pictures.mutex);
        pictures.more.wait_for(lock, std::chrono::seconds(30), [&] { return pictures.at.size() >= kPictures; });
        const std::vector<Clock::time_point> at = pictures.at;
        lock.unlock();
        stream->stop();
        if (at.size() < kPictures) {
            state.SkipWithError("too few pictures came");
            return;
        }
        // From the second picture on (the first two are its change and the
        // one that came as it came).
        std::size_t off = 0;
        for (std::size_t k = 2; k < kPictures; ++k) {
            const auto gap = at[k] - at[k - 1];
            gaps.push_back(std::chrono::duration<double, std::milli>(gap).count());
            if (gap > interval * 5 / 4 || gap < interval * 3 / 4) ++off;
        }
        offGrid = double(off) / double(kPictures - 2);
        rate = double(kPictures - 2) / std::chrono::duration<double>(at[kPictures - 1] - at[1]).count();
    }
    std::sort(gaps.begin(), gaps.end());
    state.counters["frames/s"] = rate;
    state.counters["gap_median_ms"] = gaps[gaps.size() / 2];
    state.counters["gap_p95_ms"] = gaps[gaps.size() * 95 / 100];
    state.counters["off_grid"] = offGrid;
}

BENCHMARK(typingOverVideo)->Name("pacing/typing_over_video")->ArgName("fps")->Arg(60)->Arg(30)->Iterations(1)
    ->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvane::platform
