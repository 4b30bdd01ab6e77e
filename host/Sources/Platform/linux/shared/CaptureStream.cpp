#include "Platform/linux/shared/CaptureStream.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Platform/linux/shared/CaptureConverter.h"
#include "common/Log.h"
#include "common/Thread.h"

namespace tolvane::platform {

namespace {

constexpr const char* kCaptureCategory = "video";

class CompositorStream final : public ScreenCapture::Stream {
public:
    CompositorStream(OpenPictureSource open, std::uint32_t display, const CaptureSettings& settings,
                     ScreenCapture::FrameHandler onFrame, ScreenCapture::StopHandler onStop,
                     DisplayAvailable available)
        : open_(std::move(open)),
          available_(std::move(available)),
          display_(display),
          settings_(settings),
          onFrame_(std::move(onFrame)),
          onStop_(std::move(onStop)) {}

    ~CompositorStream() override { stop(); }

    common::Status start() override {
        if (thread_.joinable()) return common::Status::failed("the capture is already running");
        auto opened = open_(display_, settings_.showsCursor);
        if (!opened.ok()) return opened.status();
        source_ = std::move(*opened);
        openedDisplay_ = display_;
        openedCursor_ = settings_.showsCursor;
        stopping_ = false;
        thread_ = std::thread([this] { run(); });
        return {};
    }

    void stop() override {
        {
            std::lock_guard guard(mutex_);
            stopping_ = true;
            if (source_) source_->wake();
        }
        wakeup_.notify_all();
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id()) {
                thread_.detach();  // a handler stopping its own stream
                return;
            }
            thread_.join();
        }
        std::lock_guard guard(mutex_);
        source_.reset();
    }

    common::Status updateSettings(const CaptureSettings& settings) override {
        if (settings.width < 0 || settings.height < 0) return common::Status::failed("invalid picture size");
        change([&] { settings_ = settings; });
        return {};
    }

    common::Status updateDisplay(std::uint32_t display) override {
        if (available_) {
            if (common::Status status = available_(display); !status.ok()) return status;
        }
        change([&] { display_ = display; });
        return {};
    }

private:
    template <typename F>
    void change(F apply) {
        {
            std::lock_guard guard(mutex_);
            apply();
            ++generation_;
            if (source_) source_->wake();
        }
        wakeup_.notify_all();
    }

    void end(const common::Status& why) {
        Log::warn(kCaptureCategory, "screen capture ended: " + why.text());
        if (onStop_) onStop_(why);
    }

    void run() {
        common::setCurrentThreadName("capture.screen");
        using Clock = std::chrono::steady_clock;
        CaptureConverter converter;
        CaptureSettings settings;
        std::uint64_t seen = ~0ull;
        bool again = true;  // the first frame, and the first after a change, is complete
        CapturePacing pacing(Clock::now());
        // Nothing changed within the last ask: the screen stands still, and
        // the next ask waits for a change for up to kCaptureQuietInterval
        // (the source answers a change as it comes), so that a still screen
        // costs a look a second rather than one a frame interval.
        bool quiet = false;
        for (;;) {
            std::uint32_t display = 0;
            {
                std::unique_lock guard(mutex_);
                const auto from = source_->holdsChanges() ? std::min(pacing.freshFrom, pacing.allowed) : pacing.allowed;
                // A source that holds a change until its time is asked at
                // once: this thread then sleeps until it answers, rather than
                // waking first to ask.
                const bool held = source_->holdsChanges() && !again;
                if (!held) wakeup_.wait_until(guard, from, [&] { return stopping_ || generation_ != seen; });
                if (stopping_) return;
                if (generation_ != seen) {
                    seen = generation_;
                    settings = settings_;
                    again = true;
                    quiet = false;
                    // New settings are taken when a change would have been.
                    if (held) wakeup_.wait_until(guard, from, [&] { return stopping_; });
                    if (stopping_) return;
                }
                display = display_;
            }
            if (display != openedDisplay_ || settings.showsCursor != openedCursor_) {
                auto source = open_(display, settings.showsCursor);
                if (!source.ok()) {
                    end(source.status());
                    return;
                }
                std::lock_guard guard(mutex_);
                if (stopping_) return;
                source_ = std::move(*source);
                openedDisplay_ = display;
                openedCursor_ = settings.showsCursor;
            }
            const auto interval = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(std::max(settings.minimumFrameInterval, 0.001)));
            std::shared_ptr<CapturedImage> image;
            Clock::time_point handed;
            std::optional<Clock::time_point> drawn;
            const auto use = [&](const CompositorPictureSource::Picture& p) {
                handed = Clock::now();
                drawn = p.drawnAt;
                // A first picture, or one after new settings, is converted whole.
                image = converter.convert(p.pixels, p.stride, p.width, p.height, settings,
                                          again ? std::nullopt : p.changed, p.previous, p.changedColumns);
            };
            common::StatusOr<CompositorPictureSource::Next> next = CompositorPictureSource::Next::unchanged;
            if (source_->holdsChanges() && !again && Clock::now() < pacing.allowed) {
                // A fresh change from `freshFrom`, any from `allowed`, and
                // `idle` when none came within an interval after that: one
                // ask, answered by the source's own thread at the right time.
                next = source_->nextHeld(pacing.freshFrom, pacing.allowed, pacing.allowed + interval, use);
                // Woken before the grid's point: the loop goes round again.
                if (next.ok() && *next == CompositorPictureSource::Next::unchanged && Clock::now() < pacing.allowed)
                    continue;
            } else {
                const auto wait = quiet && !again
                                      ? std::max<Clock::duration>(
                                            interval, std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(kCaptureQuietInterval)))
                                      : interval;
                next = source_->next(Clock::now() + wait, again, use);
            }
            {
                std::lock_guard guard(mutex_);
                if (stopping_) return;
            }
            if (!next.ok()) {
                end(next.status());
                return;
            }
            const auto now = Clock::now();
            quiet = *next == CompositorPictureSource::Next::unchanged;
            if (quiet) {
                if (onFrame_) onFrame_(CaptureFrameStatus::idle, nullptr);
                pacing.restart(now);
                continue;
            }
            pacing.took(handed, drawn, interval, source_->followsRefresh());
            if (!image) {
                end(common::Status::failed("couldn't convert a picture of the display"));
                return;
            }
            again = false;
            if (onFrame_) onFrame_(CaptureFrameStatus::complete, std::move(image));
        }
    }

    OpenPictureSource open_;
    DisplayAvailable available_;
    std::unique_ptr<CompositorPictureSource> source_;
    std::uint32_t openedDisplay_ = 0;
    bool openedCursor_ = true;
    std::thread thread_;

    std::mutex mutex_;
    std::condition_variable wakeup_;
    bool stopping_ = false;
    std::uint32_t display_;
    CaptureSettings settings_;
    std::uint64_t generation_ = 0;

    ScreenCapture::FrameHandler onFrame_;
    ScreenCapture::StopHandler onStop_;
};

}  // namespace

void CapturePacing::took(Clock::time_point handed, std::optional<Clock::time_point> drawn, Clock::duration interval,
                         bool followsRefresh) {
    // Pictures of a moving screen keep to a grid of intervals (the
    // time taken to fetch and convert does not add to each), which
    // starts again, a little early, after a picture that came late.
    // A compositor shows a new picture only on its refresh, a little
    // before or after a point of the grid: the next one is asked for
    // up to half an interval early, so that the picture of the
    // refresh before the point is taken instead of waiting a whole
    // refresh more (at 50 fps on a 60 Hz output, five refreshes of
    // six rather than every second one). The grid still moves on
    // by a whole interval a picture, and two pictures of the grid
    // are at least half an interval apart (their refreshes, where
    // the source tells when the compositor drew them).
    // A fresh change (a part of the picture that stood still
    // changed, while something else keeps changing elsewhere) is
    // taken a quarter of an interval after the last picture (or as it
    // comes, if later) rather than waiting behind the ongoing change:
    // the encoder is then still on the picture before or nearly done
    // with it, and takes the fresh one next. It takes the grid
    // point's place, so the grid moves on and the rate holds on
    // average.
    // The half interval counts from the refresh that drew the
    // picture where the source knows it: a copy that reached the
    // host late (the compositor or this host busy) still leaves the
    // ask before the next refresh, where counting from its arrival
    // would miss that refresh and take the one after.
    const auto early = followsRefresh ? interval / 2 : Clock::duration::zero();
    const auto pictureAt = drawn && *drawn <= handed && handed - *drawn <= interval && followsRefresh ? *drawn : handed;
    grid = std::max(grid + interval, pictureAt + interval - interval / 4 - early / 2);
    allowed = std::max(grid - early, pictureAt + interval / 2);
    freshFrom = std::max(grid - interval * 3 / 4, handed + interval / 4);
}

std::unique_ptr<ScreenCapture::Stream> makeCompositorCaptureStream(OpenPictureSource open, std::uint32_t display,
                                                                   const CaptureSettings& settings,
                                                                   ScreenCapture::FrameHandler onFrame,
                                                                   ScreenCapture::StopHandler onStop,
                                                                   DisplayAvailable available) {
    return std::make_unique<CompositorStream>(std::move(open), display, settings, std::move(onFrame),
                                              std::move(onStop), std::move(available));
}

}  // namespace tolvane::platform
