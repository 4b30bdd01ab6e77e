/*
 * Draws a moving bar over a gradient and delivers it as if it were a captured screen. makeStream()
 * builds a stream, start() sets a repeating timer on the capture's sequence, and a tick draws the
 * next picture and hands it to the frame handler. The scripted failures, statuses, stall and
 * counters live in the capture and are shared by its streams. Locks nest in one order:
 * streamsMutex_, then a stream's delivery lock, then mutex_, which is held only briefly and never
 * while a handler or hook runs. Streams refer back to their capture, so they must be destroyed
 * before it.
 */
#include "Platform/fallback/TestPatternCapture.h"

#include <algorithm>

#include "common/TaskRunner.h"
#include "common/ThreadPool.h"

namespace tolvane::platform {

namespace {

std::uint8_t clampByte(int v) {
    return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

}  // namespace

// Depends on nothing but its arguments, which is why two streams with equal settings get identical
// pixels for the same index.
std::shared_ptr<const CapturedImage> TestPatternCapture::pattern(const CaptureSettings& settings, std::uint64_t index) {
    auto image = std::make_shared<CapturedImage>();
    // Chroma is stored at half size both ways, so odd sizes are rounded down to even: 1281 becomes
    // 1280. Zero or negative sizes become 2, which keeps the divisions below valid.
    const int w = std::max(settings.width, 2) & ~1;
    const int h = std::max(settings.height, 2) & ~1;
    image->width = w;
    image->height = h;
    image->format = settings.pixelFormat;
    image->fullRange = settings.fullRange;
    // A bar one eighth of the width wide steps 1/64 of the width a frame.
    const int barWidth = std::max(w / 8, 2);
    // At width 1920 the bar is 240 pixels wide and steps 30, so frame 10 starts at x = 300 and
    // frame 64 is back at 0. Below 64 pixels the step would round to 0 and the bar would stand
    // still, hence the minimum of 1.
    const int step = std::max(w / 64, 1);
    const int barX = static_cast<int>((index * std::uint64_t(step)) % std::uint64_t(w));
    // Adding w before the remainder lets the bar wrap round the right edge: with w = 1920 and barX
    // = 1800, x = 0 gives 120, which is inside a bar of 240.
    auto inBar = [&](int x) { return ((x - barX + w) % w) < barWidth; };

    if (settings.pixelFormat == CapturePixelFormat::bgra) {
        CapturedImage::Plane plane;
        plane.stride = w * 4;
        plane.bytes.resize(std::size_t(plane.stride) * std::size_t(h));
        for (int y = 0; y < h; ++y) {
            std::uint8_t* row = plane.bytes.data() + std::size_t(y) * std::size_t(plane.stride);
            for (int x = 0; x < w; ++x) {
                std::uint8_t* px = row + x * 4;
                if (inBar(x)) {
                    px[0] = 240, px[1] = 240, px[2] = 240;
                } else {
                    // Bytes go in the order blue, green, red, alpha: blue grows from top to bottom
                    // and red from left to right.
                    px[0] = clampByte(255 * y / h);
                    px[1] = clampByte(128);
                    px[2] = clampByte(255 * x / w);
                }
                px[3] = 255;
            }
        }
        image->planes.push_back(std::move(plane));
        return image;
    }

    // Video range luma runs from 16 to 235, a span of 219; full range uses 0 to 255.
    const int lo = settings.fullRange ? 0 : 16;
    const int span = settings.fullRange ? 255 : 219;
    CapturedImage::Plane luma;
    luma.stride = w;
    luma.bytes.resize(std::size_t(w) * std::size_t(h));
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = luma.bytes.data() + std::size_t(y) * std::size_t(w);
        for (int x = 0; x < w; ++x)
            row[x] = inBar(x) ? clampByte(lo + span * 15 / 16) : clampByte(lo + span * x / w / 2 + span * y / h / 4);
    }
    // Half the rows, each as wide as a luma row because it holds w / 2 pairs of Cb and Cr.
    CapturedImage::Plane chroma;
    chroma.stride = w;
    chroma.bytes.resize(std::size_t(w) * std::size_t(h / 2));
    for (int y = 0; y < h / 2; ++y) {
        std::uint8_t* row = chroma.bytes.data() + std::size_t(y) * std::size_t(w);
        for (int x = 0; x < w / 2; ++x) {
            // A chroma sample covers two luma columns and follows the left one. 128 is neutral, so
            // the bar comes out grey; outside it Cb climbs from 96 down the picture and Cr falls
            // from 160 across it.
            const bool bar = inBar(2 * x);
            row[2 * x] = bar ? 128 : clampByte(96 + 64 * y / (h / 2));
            row[2 * x + 1] = bar ? 128 : clampByte(160 - 64 * x / (w / 2));
        }
    }
    image->planes.push_back(std::move(luma));
    // Formats other than bgra and i420 take the interleaved plane as it is.
    if (settings.pixelFormat != CapturePixelFormat::i420) {
        image->planes.push_back(std::move(chroma));
        return image;
    }
    // The same samples in a Cb and a Cr plane.
    for (int c = 0; c < 2; ++c) {
        CapturedImage::Plane plane;
        plane.stride = w / 2;
        plane.bytes.resize(std::size_t(w / 2) * std::size_t(h / 2));
        // Even bytes are Cb (c = 0) and odd ones Cr (c = 1): sample 3 comes from bytes 6 and 7.
        for (std::size_t i = 0; i < plane.bytes.size(); ++i) plane.bytes[i] = chroma.bytes[2 * i + std::size_t(c)];
        image->planes.push_back(std::move(plane));
    }
    return image;
}

// One stream of the pattern. What a tick needs sits in a shared Core that the timer holds weakly,
// so a tick that fires after the stream has gone finds nothing to do.
class TestPatternCapture::PatternStream final : public ScreenCapture::Stream {
public:
    PatternStream(TestPatternCapture& owner, std::uint32_t display, const CaptureSettings& settings,
                  FrameHandler onFrame, StopHandler onStop)
        : owner_(owner), core_(std::make_shared<Core>()) {
        core_->display = display;
        core_->settings = settings;
        core_->onFrame = std::move(onFrame);
        core_->onStop = std::move(onStop);
    }
    // Stops first, so that no frame is being delivered while the stream leaves the owner's list.
    // Taking streamsMutex_ also makes destruction on another thread wait for an endStream() in
    // progress.
    ~PatternStream() override {
        stop();
        std::lock_guard guard(owner_.streamsMutex_);
        std::erase(owner_.streams_, this);
    }

    // The hook runs before any check and without a lock, so it may block or script the capture,
    // even setting a failure for this very start. A scripted failure is used up by one call.
    // Starting a running stream succeeds and changes nothing, which keeps the owner's running
    // count right.
    common::Status start() override {
        std::function<void()> hook;
        {
            std::lock_guard guard(owner_.mutex_);
            hook = owner_.startHook_;
        }
        if (hook) hook();
        {
            std::lock_guard guard(owner_.mutex_);
            if (owner_.failStart_) {
                common::Status error = common::Status::failed(*owner_.failStart_);
                owner_.failStart_.reset();
                return error;
            }
        }
        std::lock_guard deliver(core_->delivery);
        if (core_->running) return {};
        core_->running = true;
        {
            std::lock_guard guard(owner_.mutex_);
            ++owner_.running_;
        }
        schedule();
        return {};
    }

    // Waiting for the delivery lock means that a frame in progress is finished when this returns,
    // and a tick still queued sees running as false. Calling it twice is harmless, as the count
    // drops only on the change from running to stopped. The frame handler itself runs under that
    // lock, so it must not call this on its own thread.
    void stop() override {
        timer_.cancel();
        std::lock_guard deliver(core_->delivery);
        if (core_->running) {
            core_->running = false;
            std::lock_guard guard(owner_.mutex_);
            --owner_.running_;
        }
    }

    common::Status updateSettings(const CaptureSettings& settings) override {
        {
            std::lock_guard guard(owner_.mutex_);
            if (owner_.failSettings_) {
                common::Status error = common::Status::failed(*owner_.failSettings_);
                owner_.failSettings_.reset();
                return error;
            }
            // A refused update has returned by now, so neither the history nor the stream's
            // settings show it.
            if (owner_.keepsRecords_) owner_.settingsHistory_.push_back(settings);
        }
        std::lock_guard deliver(core_->delivery);
        // The timer is renewed only when the interval changes; a new size or format simply applies
        // from the next frame drawn. The frame index carries on, so the bar does not jump back to
        // the start.
        const bool reschedule = settings.minimumFrameInterval != core_->settings.minimumFrameInterval;
        core_->settings = settings;
        if (reschedule && core_->running) schedule();
        return {};
    }

    common::Status updateDisplay(std::uint32_t display) override {
        {
            std::lock_guard guard(owner_.mutex_);
            if (owner_.failDisplay_) {
                common::Status error = common::Status::failed(*owner_.failDisplay_);
                owner_.failDisplay_.reset();
                return error;
            }
            if (owner_.keepsRecords_) owner_.displayHistory_.push_back(display);
        }
        std::lock_guard deliver(core_->delivery);
        core_->display = display;
        return {};
    }

    // Called by the owner for endStream.
    void endBySystem(const std::string& description) {
        timer_.cancel();
        StopHandler onStop;
        {
            std::lock_guard deliver(core_->delivery);
            if (!core_->running) return;
            core_->running = false;
            onStop = core_->onStop;
            std::lock_guard guard(owner_.mutex_);
            --owner_.running_;
        }
        if (onStop) onStop(common::Status::failed(description));
    }

    bool isRunning() const {
        std::lock_guard deliver(core_->delivery);
        return core_->running;
    }

private:
    // State shared between the stream and its ticks; the fields below the mutex are guarded by it
    // once the stream has been made.
    struct Core {
        mutable std::mutex delivery;  // held while a frame is delivered
        bool running = false;
        std::uint32_t display = 0;
        CaptureSettings settings;
        std::uint64_t index = 0;
        FrameHandler onFrame;
        StopHandler onStop;
    };

    // Called with core_->delivery held. The frames are drawn on the
    // capture's sequence; when drawing takes longer than the frame interval,
    // the ticks that come meanwhile are dropped, as a real capture drops
    // frames, instead of queueing up behind it.
    void schedule() {
        // The longer interval wins: at 60 Hz a minimum of 1/30 s gives 30 frames a second, and a
        // minimum of 0 gives 60. Refresh rates below 1 count as 1, which also avoids dividing by
        // zero.
        const double frame = std::max(core_->settings.minimumFrameInterval, 1.0 / std::max(owner_.refreshRate_, 1.0));
        const auto interval = std::chrono::duration_cast<common::Duration>(std::chrono::duration<double>(frame));
        // The tick carries a plain pointer to the capture. That holds because sequence_ is the
        // capture's last member and so is destroyed before the state the tick uses.
        TestPatternCapture* owner = &owner_;
        timer_ = owner_.sequence_.postRepeating(
            interval, common::bindWeak(std::weak_ptr<Core>(core_), [owner](Core* core) { deliver(*owner, *core); }));
    }

    // One tick: skip it, or settle the status, draw if needed and call the handler, all under the
    // delivery lock so that settings cannot change halfway through a frame.
    static void deliver(TestPatternCapture& owner, Core& core) {
        TOLVANE_CHECK_SEQUENCE(owner.drawing_);
        std::lock_guard deliver(core.delivery);
        if (!core.running) return;
        CaptureFrameStatus status = CaptureFrameStatus::complete;
        {
            std::lock_guard guard(owner.mutex_);
            // A stalled tick leaves before it takes a queued status or advances the index, so both
            // resume where they were once the stall is over.
            if (owner.scheduler_.clock().now() < owner.stalledUntil_) return;
            // Queued statuses go before the still screen. The queue belongs to the capture, so
            // with two running streams each status reaches just one of them.
            if (!owner.statuses_.empty()) {
                status = owner.statuses_.front();
                owner.statuses_.pop_front();
            } else if (owner.still_) {
                status = CaptureFrameStatus::idle;
            }
        }
        std::shared_ptr<const CapturedImage> image;
        // Only complete frames are drawn and advance the index; after ten idle frames the bar goes
        // on from its last position.
        if (status == CaptureFrameStatus::complete) image = pattern(core.settings, core.index++);
        ++owner.delivered_;
        if (core.onFrame) core.onFrame(status, std::move(image));
    }

    TestPatternCapture& owner_;
    std::shared_ptr<Core> core_;
    common::Timer timer_;
};

TestPatternCapture::TestPatternCapture(common::Scheduler& scheduler,
                                       std::shared_ptr<const DisplayConfiguration> displays, double refreshRate)
    : scheduler_(scheduler),
      displays_(std::move(displays)),
      refreshRate_(refreshRate),
      sequence_("test-pattern", common::globalPool(), scheduler) {}

void TestPatternCapture::drain() {
    common::waitForPosted(sequence_);
}

// Also takes back an earlier removeDisplay(), so an active display that was hidden is listed
// again.
void TestPatternCapture::addDisplay(std::uint32_t display) {
    std::lock_guard guard(mutex_);
    extra_.insert(display);
    removed_.erase(display);
}

void TestPatternCapture::removeDisplay(std::uint32_t display) {
    std::lock_guard guard(mutex_);
    extra_.erase(display);
    removed_.insert(display);
}

// Unlike the failNext calls this one stays in force: listings fail until it is called with
// nothing.
void TestPatternCapture::failListing(std::optional<std::string> description) {
    std::lock_guard guard(mutex_);
    failListing_ = std::move(description);
}

void TestPatternCapture::failNextStart(std::string description) {
    std::lock_guard guard(mutex_);
    failStart_ = std::move(description);
}

void TestPatternCapture::onStart(std::function<void()> hook) {
    std::lock_guard guard(mutex_);
    startHook_ = std::move(hook);
}

void TestPatternCapture::failNextSettingsUpdate(std::string description) {
    std::lock_guard guard(mutex_);
    failSettings_ = std::move(description);
}

void TestPatternCapture::failNextDisplayUpdate(std::string description) {
    std::lock_guard guard(mutex_);
    failDisplay_ = std::move(description);
}

void TestPatternCapture::setStill(bool still) {
    std::lock_guard guard(mutex_);
    still_ = still;
}

void TestPatternCapture::queueStatuses(std::vector<CaptureFrameStatus> statuses) {
    std::lock_guard guard(mutex_);
    statuses_.insert(statuses_.end(), statuses.begin(), statuses.end());
}

void TestPatternCapture::stall(common::Duration duration) {
    std::lock_guard guard(mutex_);
    stalledUntil_ = scheduler_.clock().now() + duration;
}

void TestPatternCapture::endStream(std::string description) {
    // The newest stream that still runs; held so that it cannot go away
    // before its stop handler has been called.
    std::lock_guard guard(streamsMutex_);
    // The mutex is recursive because the stop handler may destroy the stream on this thread, and
    // the destructor locks it again and erases from this very list. The iterator is then invalid,
    // so the loop must return right after the call.
    for (auto it = streams_.rbegin(); it != streams_.rend(); ++it)
        if ((*it)->isRunning()) {
            (*it)->endBySystem(description);
            return;
        }
}

std::vector<CaptureSettings> TestPatternCapture::settingsHistory() const {
    std::lock_guard guard(mutex_);
    return settingsHistory_;
}

std::vector<std::uint32_t> TestPatternCapture::displayHistory() const {
    std::lock_guard guard(mutex_);
    return displayHistory_;
}

int TestPatternCapture::running() const {
    std::lock_guard guard(mutex_);
    return running_;
}

std::uint64_t TestPatternCapture::framesDelivered() const {
    return delivered_.load();
}

// Added displays come first in order of id, then active ones not listed yet, and removed ones are
// dropped last. With 7 added, 1, 7 and 2 active and 2 removed, the result is 7, 1.
common::StatusOr<std::vector<std::uint32_t>> TestPatternCapture::shareableDisplays() {
    std::vector<std::uint32_t> displays;
    std::set<std::uint32_t> removed;
    {
        std::lock_guard guard(mutex_);
        if (failListing_) return common::Status::failed(*failListing_);
        removed = removed_;
        displays.assign(extra_.begin(), extra_.end());
    }
    // The configuration is asked without mutex_ held, working from the copies taken above.
    if (displays_)
        for (auto id : displays_->activeDisplays())
            if (std::find(displays.begin(), displays.end(), id) == displays.end()) displays.push_back(id);
    std::erase_if(displays, [&](std::uint32_t id) { return removed.count(id) != 0; });
    return displays;
}

std::unique_ptr<ScreenCapture::Stream> TestPatternCapture::makeStream(std::uint32_t display,
                                                                      const CaptureSettings& settings,
                                                                      FrameHandler onFrame, StopHandler onStop) {
    auto stream = std::make_unique<PatternStream>(*this, display, settings, std::move(onFrame), std::move(onStop));
    {
        std::lock_guard guard(mutex_);
        if (keepsRecords_) {
            settingsHistory_.push_back(settings);
            displayHistory_.push_back(display);
        }
    }
    // Registered before it is started; endStream() passes over streams that are not running. The
    // list holds plain pointers, and the caller owns the stream.
    std::lock_guard guard(streamsMutex_);
    streams_.push_back(stream.get());
    return stream;
}

}  // namespace tolvane::platform
