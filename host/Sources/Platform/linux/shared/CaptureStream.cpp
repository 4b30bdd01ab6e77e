#include "Platform/linux/shared/CaptureStream.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>

#include "Platform/linux/shared/CaptureConverter.h"
#include "common/Log.h"
#include "common/SequenceChecker.h"

namespace tolvane::platform {

namespace {

constexpr const char* kCaptureCategory = "video";
using Clock = std::chrono::steady_clock;

// What the stream keeps on its loop. Made before the loop and destroyed
// after it has ended, so that the loop's tasks may hold it by pointer.
struct StreamCore {
    StreamCore(OpenPictureSource open, std::uint32_t display, const CaptureSettings& settings,
               ScreenCapture::FrameHandler onFrame, ScreenCapture::StopHandler onStop, common::Scheduler& scheduler)
        : scheduler(scheduler),
          open(std::move(open)),
          display(display),
          settings(settings),
          onFrame(std::move(onFrame)),
          onStop(std::move(onStop)),
          pacing(now()) {}

    // The loop's timers and the time the pacing reads.
    common::Scheduler& scheduler;
    common::IoLoop* loop = nullptr;
    OpenPictureSource open;
    // The loop's from here on (before start: the starting thread's).
    std::unique_ptr<CompositorPictureSource> source;
    std::uint32_t openedDisplay = 0;
    bool openedCursor = true;
    std::uint32_t display;
    CaptureSettings settings;
    ScreenCapture::FrameHandler onFrame;
    ScreenCapture::StopHandler onStop;
    CaptureConverter converter;
    CapturePacing pacing;
    // The first frame, and the first after a change, is complete.
    bool again = true;
    // Nothing changed within the last ask: the screen stands still, and the
    // next ask waits for a change for up to kCaptureQuietInterval (the source
    // answers a change as it comes), so that a still screen costs a look a
    // second rather than one a frame interval.
    bool quiet = false;
    // Stopped, or ended by its source: nothing more is asked or delivered.
    bool done = false;
    // stop() began (any thread): what the loop is in the middle of delivers
    // nothing more, even when the loop is left to end on its own.
    std::atomic<bool> stopping{false};
    // The ask under way, by number (an answer to another is dropped), and
    // whether it holds a change until the pacing's point.
    std::uint64_t asked = 0;
    bool asking = false;
    bool heldAsk = false;
    common::Timer wait;  // until the next ask may go
    common::SequenceChecker sequence{common::SequenceChecker::detached};

    Clock::time_point now() const { return scheduler.clock().now(); }

    Clock::duration interval() const {
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(std::max(settings.minimumFrameInterval, 0.001)));
    }

    void post(void (StreamCore::*step)()) {
        loop->post([this, step] { (this->*step)(); });
    }

    // Hears the source's end between asks (whenEnded), on the loop. A
    // source replaced since is not heard any more.
    void listen() {
        TOLVANE_CHECK_SEQUENCE(sequence);
        CompositorPictureSource* listened = source.get();
        source->whenEnded([this, listened](const common::Status& why) {
            TOLVANE_CHECK_SEQUENCE(sequence);
            if (source.get() == listened) end(why);
        });
    }

    // The first ask, on the loop.
    void begin() {
        listen();
        next();
    }

    // Asks the source for the next picture once the pacing allows.
    void next() {
        TOLVANE_CHECK_SEQUENCE(sequence);
        if (done || asking) return;
        wait = {};
        const auto now = this->now();
        const bool holds = source->holdsChanges();
        const auto from = holds ? std::min(pacing.freshFrom, pacing.allowed) : pacing.allowed;
        // A source that holds a change until its time is asked at once: the
        // loop then sleeps until it answers, rather than waking first to ask.
        const bool held = holds && !again;
        if (!held && now < from) {
            wait = loop->postDelayed(from - now, [this] { next(); });
            return;
        }
        CompositorPictureSource::Ask ask;
        heldAsk = held && now < pacing.allowed;
        if (heldAsk) {
            // A fresh change from `freshFrom`, any from `allowed`, and
            // `idle` when none came within an interval after that.
            ask.freshFrom = pacing.freshFrom;
            ask.from = pacing.allowed;
            ask.deadline = pacing.allowed + interval();
        } else {
            const auto quietWait = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(kCaptureQuietInterval));
            ask.deadline = now + (quiet && !again ? std::max(interval(), quietWait) : interval());
            ask.again = again;
        }
        asking = true;
        const std::uint64_t number = ++asked;
        source->ask(ask, [this, number](const common::StatusOr<CompositorPictureSource::Next>& answer,
                                        const CompositorPictureSource::Picture& picture) {
            answered(number, answer, picture);
        });
    }

    void answered(std::uint64_t number, const common::StatusOr<CompositorPictureSource::Next>& answer,
                  const CompositorPictureSource::Picture& p) {
        TOLVANE_CHECK_SEQUENCE(sequence);
        if (done || stopping.load() || !asking || number != asked) return;
        asking = false;
        if (!answer.ok()) return end(answer.status());
        const auto now = this->now();
        if (*answer == CompositorPictureSource::Next::unchanged) {
            // Answered before the grid's point: asked again.
            if (heldAsk && now < pacing.allowed) return post(&StreamCore::next);
            quiet = true;
            if (onFrame) onFrame(CaptureFrameStatus::idle, nullptr);
            // The handler may have stopped the stream: nothing more is asked.
            if (done) return;
            pacing.restart(now);
            return post(&StreamCore::next);
        }
        // A first picture, or one after new settings, is converted whole.
        std::shared_ptr<CapturedImage> image = converter.convert(
            p.pixels, p.stride, p.width, p.height, settings, again ? std::nullopt : p.changed, p.previous,
            p.changedColumns);
        pacing.took(now, p.drawnAt, interval(), source->followsRefresh());
        if (!image) return end(common::Status::failed("couldn't convert a picture of the display"));
        again = false;
        quiet = false;
        if (onFrame) onFrame(CaptureFrameStatus::complete, std::move(image));
        if (done) return;
        // The next ask goes from a task of its own: the source may be in the
        // middle of handing this one over.
        post(&StreamCore::next);
    }

    // New settings or a new display: taken when a change would have been.
    void changed(std::uint32_t newDisplay, const CaptureSettings& newSettings) {
        TOLVANE_CHECK_SEQUENCE(sequence);
        if (done) return;
        const bool held = source->holdsChanges() && !again;
        display = newDisplay;
        settings = newSettings;
        again = true;
        quiet = false;
        if (asking) {
            source->cancel();
            asking = false;
        }
        wait = {};
        if (display != openedDisplay || settings.showsCursor != openedCursor) {
            auto opened = open(*loop, display, settings.showsCursor);
            if (!opened.ok()) return end(opened.status());
            // The old source goes first: it may hold what the new one needs
            // (a cast of the same output).
            source.reset();
            source = std::move(*opened);
            openedDisplay = display;
            openedCursor = settings.showsCursor;
            listen();
        }
        const auto now = this->now();
        const auto from = std::min(pacing.freshFrom, pacing.allowed);
        if (held && now < from) {
            wait = loop->postDelayed(from - now, [this] { next(); });
            return;
        }
        next();
    }

    void end(const common::Status& why) {
        if (done || stopping.load()) return;
        done = true;
        wait = {};
        if (asking) {
            source->cancel();
            asking = false;
        }
        Log::warn(kCaptureCategory, "screen capture ended: " + why.text());
        if (onStop) onStop(why);
    }

    // On the loop: nothing more is asked or delivered, and the source goes.
    void close() {
        TOLVANE_CHECK_SEQUENCE(sequence);
        done = true;
        wait = {};
        if (source && asking) source->cancel();
        asking = false;
        source.reset();
    }
};

class CompositorStream final : public ScreenCapture::Stream {
public:
    CompositorStream(std::string label, OpenPictureSource open, std::uint32_t display, const CaptureSettings& settings,
                     ScreenCapture::FrameHandler onFrame, ScreenCapture::StopHandler onStop,
                     DisplayAvailable available, common::Scheduler& scheduler)
        : label_(std::move(label)),
          available_(std::move(available)),
          scheduler_(scheduler),
          display_(display),
          settings_(settings),
          core_(std::make_unique<StreamCore>(std::move(open), display, settings, std::move(onFrame),
                                             std::move(onStop), scheduler)) {}

    ~CompositorStream() override { stop(); }

    common::Status start() override {
        std::lock_guard guard(mutex_);
        if (loop_ || !core_) return common::Status::failed("the capture is already running");
        auto loop = std::make_unique<common::IoLoop>(label_, scheduler_);
        auto opened = core_->open(*loop, display_, settings_.showsCursor);
        if (!opened.ok()) {
            common::endLoop(loop);
            return opened.status();
        }
        StreamCore* core = core_.get();
        core->loop = loop.get();
        core->display = display_;
        core->settings = settings_;
        core->source = std::move(*opened);
        core->openedDisplay = display_;
        core->openedCursor = settings_.showsCursor;
        loop_ = std::move(loop);
        loop_->post([core] { core->begin(); });
        return {};
    }

    void stop() override {
        std::unique_ptr<common::IoLoop> loop;
        std::unique_ptr<StreamCore> core;
        {
            std::lock_guard guard(mutex_);
            if (!loop_) {
                // Never started: a source opened for it goes here.
                core_.reset();
                return;
            }
            loop = std::move(loop_);
            core = std::move(core_);
        }
        StreamCore* c = core.get();
        c->stopping.store(true);
        if (loop->runsTasksInCurrentSequence()) {
            // A handler stopping its own stream: the loop is in the middle
            // of its task (the source, too, may be). Nothing more is asked or
            // delivered; the source and the loop go in a task of their own,
            // once this one is over.
            c->done = true;
            c->wait = {};
            endInATaskOfItsOwn(std::move(loop), std::move(core));
            return;
        }
        auto closed = std::make_shared<std::promise<void>>();
        auto done = closed->get_future();
        loop->post([c, closed] {
            c->close();
            closed->set_value();
        });
        if (done.wait_for(kCaptureStopLimit) != std::future_status::ready) {
            Log::warn(kCaptureCategory, "the capture loop " + label_ + " did not stop within " +
                                            std::to_string(kCaptureStopLimit.count()) +
                                            " s; leaving it to end on its own");
            endInATaskOfItsOwn(std::move(loop), std::move(core));
            return;
        }
        common::endLoop(loop);
        core.reset();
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
        std::lock_guard guard(mutex_);
        apply();
        if (!loop_) {
            if (core_) {
                core_->display = display_;
                core_->settings = settings_;
            }
            return;
        }
        StreamCore* core = core_.get();
        loop_->post([core, display = display_, settings = settings_] { core->changed(display, settings); });
    }

    // Once what the loop does now is over, a task of its own lets the
    // source and the core go and ends the loop from within (its thread is
    // joined later, by the process: nobody waits for it here).
    static void endInATaskOfItsOwn(std::unique_ptr<common::IoLoop> loop, std::unique_ptr<StreamCore> core) {
        struct Held {
            std::unique_ptr<common::IoLoop> loop;
            std::unique_ptr<StreamCore> core;
        };
        common::IoLoop* runner = loop.get();
        auto held = std::make_shared<Held>(Held{std::move(loop), std::move(core)});
        runner->post([held] {
            held->core->close();
            held->core.reset();
            common::endLoop(held->loop);
        });
    }

    const std::string label_;
    DisplayAvailable available_;
    common::Scheduler& scheduler_;
    std::mutex mutex_;
    std::uint32_t display_;      // under mutex_
    CaptureSettings settings_;   // under mutex_
    std::unique_ptr<common::IoLoop> loop_;  // under mutex_; while it runs
    std::unique_ptr<StreamCore> core_;      // under mutex_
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
    // taken as it comes rather than waiting behind the ongoing
    // change: someone typed, and the encoder, idle or about to be,
    // takes it next. It takes the next grid point's place, and the
    // grid keeps its phase: each picture has a point of its own, and
    // none is taken before the point before it (from there on for a
    // fresh change, at the point for ongoing change), so that however
    // the changes come no interval of the grid holds two pictures and
    // the rate never rises above the frame rate, not just on average.
    // (Moving the grid to the fresh picture instead would keep
    // ongoing change smoother, one picture a whole interval after the
    // fresh one rather than up to two after the one before it, but
    // fresh changes that kept coming, a person typing over a video,
    // would then raise the rate up to twofold.)
    // The half interval counts from the refresh that drew the
    // picture where the source knows it: a copy that reached the
    // host late (the compositor or this host busy) still leaves the
    // ask before the next refresh, where counting from its arrival
    // would miss that refresh and take the one after.
    const auto early = followsRefresh ? interval / 2 : Clock::duration::zero();
    const auto pictureAt = drawn && *drawn <= handed && handed - *drawn <= interval && followsRefresh ? *drawn : handed;
    grid = std::max(grid + interval, pictureAt + interval - interval / 4 - early / 2);
    allowed = std::max(grid - early, pictureAt + interval / 2);
    freshFrom = std::max(grid - interval, handed);
}

std::unique_ptr<ScreenCapture::Stream> makeCompositorCaptureStream(std::string loopLabel, OpenPictureSource open,
                                                                   std::uint32_t display,
                                                                   const CaptureSettings& settings,
                                                                   ScreenCapture::FrameHandler onFrame,
                                                                   ScreenCapture::StopHandler onStop,
                                                                   DisplayAvailable available,
                                                                   common::Scheduler* scheduler) {
    return std::make_unique<CompositorStream>(std::move(loopLabel), std::move(open), display, settings,
                                              std::move(onFrame), std::move(onStop), std::move(available),
                                              scheduler ? *scheduler : common::systemScheduler());
}

}  // namespace tolvane::platform
