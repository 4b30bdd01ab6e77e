#include "Platform/linux/compose/FallbackScreenCapture.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "common/Log.h"
#include "common/SerialQueue.h"

namespace tolvane::platform {

namespace {

constexpr const char* kFallbackCategory = "video";

// The one thread that switches streams over, for the life of the process
// (kept where the leak checker sees it).
common::SerialQueue& switchQueue() {
    static common::SerialQueue* queue = new common::SerialQueue("capture.switch");
    return *queue;
}

std::string seconds(std::chrono::milliseconds bound) {
    const auto ms = bound.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

}  // namespace

struct FallbackScreenCapture::Shared {
    std::shared_ptr<ScreenCapture> first;
    WatchedStream watched;
    std::shared_ptr<ScreenCapture> second;
    std::function<common::Status()> ready;
    Options options;

    mutable std::mutex mutex;
    std::string last;  // why the latest session fell back; empty when it did not
    int secondStreams = 0;

    // A start on the first way, said in the log with why.
    void takeFirst() {
        std::string before;
        {
            std::lock_guard guard(mutex);
            before = std::exchange(last, std::string());
        }
        if (before.empty()) {
            Log::info(kFallbackCategory,
                      "the picture goes through " + options.first + " (" +
                          (second ? options.second + " where they give no picture within " + seconds(options.bound)
                                  : std::string("nothing to fall back to")) +
                          ")");
        } else {
            Log::info(kFallbackCategory, "the picture goes through " + options.first +
                                             " again (the last session's went through " + options.second +
                                             ": " + before + ")");
        }
    }

    // The session falls back, with why, said in the log.
    void fallBack(const std::string& because) {
        {
            std::lock_guard guard(mutex);
            last = because;
        }
        Log::warn(kFallbackCategory,
                  because + "; the picture goes through " + options.second + " for the rest of this session");
    }

    // A stream of the second way started (+1) or stopped (-1).
    void counted(int change) {
        std::lock_guard guard(mutex);
        secondStreams += change;
    }
};

namespace {

// One stream: the first way's, watched until its first picture, or the
// second way's.
class FallbackStream final : public ScreenCapture::Stream {
public:
    struct State : std::enable_shared_from_this<State> {
        std::shared_ptr<FallbackScreenCapture::Shared> shared;
        std::uint32_t display = 0;
        CaptureSettings settings;
        ScreenCapture::FrameHandler onFrame;
        ScreenCapture::StopHandler onStop;

        // Held across start, stop, the switch and the changes of display
        // and settings; never by a handler of a stream.
        std::mutex mutex;
        std::unique_ptr<ScreenCapture::Stream> current;
        bool watching = false;  // `current` is the first way's, not yet proven
        bool stopped = false;
        bool fellBack = false;  // this stream (its session) takes the second way from now on
        bool counted = false;   // `current` is the second way's, counted in shared->secondStreams
        // Each start on the first way is a run of its own, watched afresh:
        // what a run before it left (its picture, its switch asked for, its
        // timer still to come) counts for nothing.
        std::atomic<std::uint64_t> run{0};
        std::atomic<bool> pictured{false};         // the current run's first picture came
        std::atomic<std::uint64_t> switching{0};  // the run that asked for the switch

        // The first way's stream for `thisRun`, its handlers telling this
        // state (held weakly: the stream is the state's).
        std::unique_ptr<ScreenCapture::Stream> makeWatched(std::uint64_t thisRun) {
            std::weak_ptr<State> weak = weak_from_this();
            auto frame = [weak, thisRun](CaptureFrameStatus status, std::shared_ptr<const CapturedImage> image) {
                auto s = weak.lock();
                if (!s) return;
                if (status == CaptureFrameStatus::complete && s->run == thisRun) s->pictured = true;
                if (s->onFrame) s->onFrame(status, std::move(image));
            };
            auto stop = [weak, thisRun](const common::Status& error) {
                auto s = weak.lock();
                if (!s) return;
                if (!s->pictured) {
                    s->switchOver(thisRun, s->shared->options.first + " ended before their first picture (" +
                                               error.text() + ")");
                } else if (s->onStop) {
                    s->onStop(error);
                }
            };
            auto streaming = [weak, thisRun] {
                auto s = weak.lock();
                if (!s) return;
                const auto bound = s->shared->options.bound;
                switchQueue().postDelayedDetached(bound, [weak, bound, thisRun] {
                    auto s = weak.lock();
                    if (!s || s->run != thisRun || s->pictured) return;
                    s->switchOver(thisRun, s->shared->options.first + " gave no picture within " + seconds(bound) +
                                               " of streaming");
                });
            };
            return shared->watched(display, settings, std::move(frame), std::move(stop), std::move(streaming));
        }

        // Asks for the switch of `thisRun` to the second way (once), on the
        // switching thread.
        void switchOver(std::uint64_t thisRun, std::string why) {
            if (run != thisRun || switching.exchange(thisRun) == thisRun) return;
            switchQueue().post(
                [self = shared_from_this(), thisRun, why = std::move(why)] { self->switchNow(thisRun, why); });
        }

        void switchNow(std::uint64_t thisRun, const std::string& why) {
            std::unique_ptr<ScreenCapture::Stream> first;
            {
                std::lock_guard guard(mutex);
                if (stopped || !watching || pictured || run != thisRun) return;
                watching = false;
                first = std::move(current);
            }
            // Stopping waits for the first way's loop, whose handlers may call
            // this stream: never under its lock.
            if (first) first->stop();
            first.reset();
            common::Status failure;
            {
                std::lock_guard guard(mutex);
                if (stopped || current) return;  // stopped, or started again, meanwhile
                failure = startSecond(why);
            }
            if (failure.ok()) return;
            Log::warn(kFallbackCategory, "screen capture ended: " + failure.text());
            if (onStop) onStop(failure);
        }

        // Falls back to the second way because of `why`; under `mutex`. The
        // status says why the stream ends when the second way gives no
        // stream either.
        common::Status startSecond(const std::string& why) {
            if (!shared->second) {
                return common::Status::unavailable(why + ", and " + shared->options.second + " does not serve");
            }
            fellBack = true;
            shared->fallBack(why);
            if (common::Status ready = shared->ready ? shared->ready() : common::Status(); !ready.ok())
                return common::Status(ready.code(), why + ", and " + ready.text());
            if (common::Status started = openSecond(); !started.ok()) {
                return common::Status(started.code(), why + ", and " + shared->options.second +
                                                          " gave none either: " + started.text());
            }
            return {};
        }

        // The second way's stream as `current`, counted while it runs; under `mutex`.
        common::Status openSecond() {
            current = shared->second->makeStream(display, settings, onFrame, onStop);
            common::Status started = current->start();
            if (!started.ok()) {
                current.reset();
                return started;
            }
            counted = true;
            shared->counted(+1);
            return {};
        }

        // Lets `current` go; under `mutex`. What it returns is stopped
        // outside the lock.
        std::unique_ptr<ScreenCapture::Stream> release() {
            if (std::exchange(counted, false)) shared->counted(-1);
            return std::move(current);
        }

        // Starts the stream; under `mutex`.
        common::Status startLocked() {
            if (current) return common::Status::failed("the capture is already running");
            stopped = false;
            if (fellBack) {
                const std::string rest = "the picture goes through " + shared->options.second +
                                         " for the rest of this session";
                if (common::Status ready = shared->ready ? shared->ready() : common::Status(); !ready.ok())
                    return common::Status(ready.code(), rest + ", and " + ready.text());
                Log::info(kFallbackCategory, rest);
                return openSecond();
            }
            shared->takeFirst();
            watching = true;
            const std::uint64_t thisRun = ++run;
            pictured = false;
            current = makeWatched(thisRun);
            common::Status started = current->start();
            if (started.ok()) return started;
            current->stop();
            // The first way refused at once: the second, where it serves, in
            // this very start.
            watching = false;
            current.reset();
            const std::string why = shared->options.first + " gave no stream (" + started.text() + ")";
            if (!shared->second) {
                Log::warn(kFallbackCategory, why);
                return started;
            }
            return startSecond(why);
        }
    };

    explicit FallbackStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~FallbackStream() override { stop(); }

    common::Status start() override {
        std::lock_guard guard(state_->mutex);
        return state_->startLocked();
    }

    void stop() override {
        auto& s = *state_;
        std::unique_ptr<ScreenCapture::Stream> current;
        {
            std::lock_guard guard(s.mutex);
            s.stopped = true;
            s.watching = false;
            current = s.release();
        }
        if (current) current->stop();
    }

    common::Status updateSettings(const CaptureSettings& settings) override {
        auto& s = *state_;
        std::lock_guard guard(s.mutex);
        if (s.current) {
            if (common::Status status = s.current->updateSettings(settings); !status.ok()) return status;
        }
        s.settings = settings;
        return {};
    }

    common::Status updateDisplay(std::uint32_t display) override {
        auto& s = *state_;
        std::lock_guard guard(s.mutex);
        if (s.current) {
            if (common::Status status = s.current->updateDisplay(display); !status.ok()) return status;
        }
        s.display = display;
        return {};
    }

private:
    std::shared_ptr<State> state_;
};

}  // namespace

FallbackScreenCapture::FallbackScreenCapture(std::shared_ptr<ScreenCapture> first, WatchedStream watched,
                                             std::shared_ptr<ScreenCapture> second,
                                             std::function<common::Status()> ready, Options options)
    : shared_(std::make_shared<Shared>()) {
    shared_->first = std::move(first);
    shared_->watched = std::move(watched);
    shared_->second = std::move(second);
    shared_->ready = std::move(ready);
    shared_->options = std::move(options);
}

FallbackScreenCapture::~FallbackScreenCapture() = default;

std::string FallbackScreenCapture::fellBack() const {
    std::lock_guard guard(shared_->mutex);
    return shared_->last;
}

int FallbackScreenCapture::onSecondWay() const {
    std::lock_guard guard(shared_->mutex);
    return shared_->secondStreams;
}

common::StatusOr<std::vector<std::uint32_t>> FallbackScreenCapture::shareableDisplays() {
    return shared_->first->shareableDisplays();
}

std::unique_ptr<ScreenCapture::Stream> FallbackScreenCapture::makeStream(std::uint32_t display,
                                                                         const CaptureSettings& settings,
                                                                         FrameHandler onFrame, StopHandler onStop) {
    auto state = std::make_shared<FallbackStream::State>();
    state->shared = shared_;
    state->display = display;
    state->settings = settings;
    state->onFrame = std::move(onFrame);
    state->onStop = std::move(onStop);
    return std::make_unique<FallbackStream>(std::move(state));
}

FallbackScreenCaptureAccess::FallbackScreenCaptureAccess(std::shared_ptr<FallbackScreenCapture> capture,
                                                         std::shared_ptr<ScreenCaptureAccess> first,
                                                         std::shared_ptr<ScreenCaptureAccess> second,
                                                         std::string secondName)
    : capture_(std::move(capture)),
      first_(std::move(first)),
      second_(std::move(second)),
      secondName_(std::move(secondName)) {}

const ScreenCaptureAccess& FallbackScreenCaptureAccess::current() const {
    if (second_ && !capture_->fellBack().empty()) return *second_;
    return *first_;
}

bool FallbackScreenCaptureAccess::preflight() const {
    return current().preflight();
}

ScreenCaptureState FallbackScreenCaptureAccess::state() const {
    return current().state();
}

std::string FallbackScreenCaptureAccess::summary() const {
    const std::string why = capture_->fellBack();
    if (why.empty() || !second_) return first_->summary();
    return first_->summary() + "; in the last session " + why + ", so its picture went through " + secondName_ +
           " (each session tries them first)";
}

common::Status FallbackScreenCaptureAccess::request() {
    if (second_ && !capture_->fellBack().empty()) return second_->request();
    return first_->request();
}

}  // namespace tolvane::platform
