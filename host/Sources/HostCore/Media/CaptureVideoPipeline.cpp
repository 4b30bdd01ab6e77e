#include "HostCore/Media/CaptureVideoPipeline.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "HostCore/Core/HostError.h"
#include "HostCore/Media/VideoBuffers.h"
#include "common/Log.h"
#include "common/Required.h"
#include "common/SerialQueue.h"
#include "common/TaskRunner.h"

namespace tolvane {

using platform::CaptureFrameStatus;
using platform::CapturedImage;
using Image = std::shared_ptr<const CapturedImage>;

namespace {

const char* codecName(VideoCodec codec) {
    return codec == VideoCodec::hevc ? "hevc" : "h264";
}

platform::CaptureColorMatrix matrixOf(int cscMode) {
    switch (cscMode >> 1) {
        case 1: return platform::CaptureColorMatrix::rec709;
        case 2: return platform::CaptureColorMatrix::rec2020;
        default: return platform::CaptureColorMatrix::rec601;
    }
}

}  // namespace

struct CaptureVideoPipeline::Impl : std::enable_shared_from_this<Impl> {
    Impl(VideoPipeline& owner, const Config& config, Options options)
        : owner(owner),
          options(std::move(options)),
          frameBuffers(
              common::required(this->options.frameBuffers.get(), "CaptureVideoPipeline's video frame buffers")),
          config(config),
          targetFps(config.fps),
          presets(this->options.presets ? std::optional<VideoPresetPolicy>(std::in_place, EncoderPreset::ultrafast,
                                                                           *this->options.presets)
                                        : std::nullopt),
          captureQueue(std::make_unique<common::SerialQueue>("video.capture", *this->options.scheduler)),
          encodeQueue(std::make_unique<common::SerialQueue>("video.encode", *this->options.scheduler)) {}

    VideoPipeline& owner;
    Options options;
    common::BufferPool& frameBuffers;  // options.frameBuffers

    // Replaced only by start, stop and the encoder's replacement.
    mutable std::mutex objects;
    std::shared_ptr<platform::ScreenCapture::Stream> stream;
    std::optional<platform::CaptureSettings> streamConfig;
    std::shared_ptr<VideoEncoder> session;
    bool stopped = false;

    // Guarded by `lock`.
    mutable std::mutex lock;
    Config config;
    int targetFps;
    bool forceKeyframe = true;
    // The newest picture for the encoder: one waits while the encoder works
    // on another, and a newer one takes its place (the older one is skipped).
    struct Submission {
        Image image;
        double t = 0;
    };
    std::optional<Submission> waiting;
    bool encoding = false;
    int framesSkipped = 0;
    int stalls = 0;
    double longestStall = 0;
    std::map<CaptureFrameStatus, int> oddFrames;
    std::optional<int> bitrateNow;

    // Only on captureQueue.
    Image lastBuffer;
    double lastChange = 0;
    Image pending;
    double nextSlot = 0;
    double lastSubmit = 0;  // when a picture last went to the encoder
    double repeatGap = CaptureVideoPipeline::stillRepeatFirst;  // from lastSubmit to the next repeat
    double lastCallback = 0;
    bool stalled = false;
    // The slot timer runs only when something waits for a time: a picture
    // for its slot, a keyframe asked for on a still screen, the next repeat.
    common::Timer slotTimer;
    double timerAt = 0;    // when it fires; 0: not set
    bool ticking = false;  // between start and the end of capture
    std::atomic<std::uint64_t> encodeErrors{0};

    std::atomic<std::uint64_t> framesEncoded{0};

    // The encoder's speed preset: the policy only on the encoder's thread,
    // the current preset for encoders made elsewhere.
    std::optional<VideoPresetPolicy> presets;
    std::atomic<EncoderPreset> presetNow{EncoderPreset::ultrafast};

    std::unique_ptr<common::SerialQueue> captureQueue;
    std::unique_ptr<common::SerialQueue> encodeQueue;

    double now() const { return mediaTime(*options.clock); }

    VideoEncoder::Settings encoderSettings() const {
        std::lock_guard guard(lock);
        return {config.width, config.height, config.fps,    config.bitrateKbps,
                config.codec, config.cscMode, presetNow.load()};
    }

    std::shared_ptr<VideoEncoder> currentSession() const {
        std::lock_guard guard(objects);
        return session;
    }

    // --- capture callbacks (captureQueue) ---

    void frameArrived(double t, CaptureFrameStatus status, Image image) {
        noteCallback(t);
        switch (status) {
            case CaptureFrameStatus::complete: break;
            case CaptureFrameStatus::blank:
            case CaptureFrameStatus::suspended:
            case CaptureFrameStatus::stopped: {
                std::lock_guard guard(lock);
                ++oddFrames[status];
                return;
            }
            default: return;
        }
        if (!image) return;
        lastBuffer = image;
        lastChange = t;
        double fps;
        {
            std::lock_guard guard(lock);
            fps = targetFps;
        }
        repeatGap = CaptureVideoPipeline::stillRepeatFirst;
        if (claimSlot(t, 0.25 / fps)) {
            pending.reset();
            encode(image, t);
        } else {
            pending = std::move(image);
        }
        rearm();
    }

    bool claimSlot(double t, double slack) {
        double interval;
        {
            std::lock_guard guard(lock);
            interval = 1.0 / targetFps;
        }
        if (nextSlot - slack > t) return false;
        if (t - nextSlot > interval)
            nextSlot = t + interval;
        else
            nextSlot += interval;
        return true;
    }

    void tick(double t) {
        timerAt = 0;
        if (lastBuffer) {
            if (pending) {
                if (claimSlot(t, 0.002)) {
                    Image image = std::move(pending);
                    pending.reset();
                    encode(image, t);
                }
            } else if (const auto state = encoderState(); state.idle && t >= repeatDue(state)) {
                if (t >= lastSubmit + repeatGap)
                    repeatGap = std::min(2 * repeatGap, CaptureVideoPipeline::stillRepeatLongest);
                encode(lastBuffer, t);
            }
        }
        rearm();
    }

    struct EncoderState {
        double interval = 0;
        bool keyframeAsked = false;
        bool idle = false;
    };
    EncoderState encoderState() const {
        std::lock_guard guard(lock);
        return {1.0 / targetFps, forceKeyframe, !waiting && !encoding};
    }

    // Nothing new: when the last picture goes again. A keyframe asked for
    // while the screen stands still goes once one and a half intervals have
    // passed since the last picture came and since the last one went (a
    // moving screen's next picture takes the request); otherwise the
    // picture is repeated after repeatGap, so that it settles at full
    // quality and the client hears from the stream, at doubling gaps. Neither
    // takes a frame slot, so the first change after a still period goes out
    // at once.
    double repeatDue(const EncoderState& state) const {
        const double due = lastSubmit + repeatGap;
        if (!state.keyframeAsked) return due;
        return std::min(due, std::max(lastSubmit, lastChange) + 1.5 * state.interval);
    }

    // Sets the slot timer for the earliest thing that waits for a time.
    void rearm() {
        if (!ticking || !lastBuffer) return;
        double at;
        if (pending) {
            at = nextSlot - 0.002;
        } else {
            const auto state = encoderState();
            at = repeatDue(state);
            // A busy encoder takes the keyframe request with its next picture,
            // or leaves it for when it is free.
            if (!state.idle) at = std::max(at, now() + state.interval);
        }
        if (timerAt > 0 && timerAt <= at) return;
        timerAt = at;
        const double delay = std::max(0.0, at - now());
        slotTimer = captureQueue->postDelayed(
            std::chrono::duration_cast<common::Duration>(std::chrono::duration<double>(delay)),
            common::bindWeak(weak_from_this(), [](Impl* self) { self->tick(self->now()); }),
            std::chrono::milliseconds(1));
    }

    void noteCallback(double t) {
        if (lastCallback > 0 && t - lastCallback > 0.1) stalled = true;
        if (stalled) {
            const double gap = t - lastCallback;
            {
                std::lock_guard guard(lock);
                ++stalls;
                longestStall = std::max(longestStall, gap);
            }
            char text[64];
            std::snprintf(text, sizeof text, "screen capture stalled for %.0f ms", gap * 1000);
            Log::warn("video", text);
            stalled = false;
        }
        lastCallback = t;
    }

    // --- encoding ---

    // Hands the picture to the encoder, or puts it in place of the one that
    // still waits for the encoder (that one is skipped). Never blocks.
    void encode(const Image& image, double t) {
        if (!currentSession()) return;
        lastSubmit = t;
        bool wake;
        {
            std::lock_guard guard(lock);
            if (waiting) ++framesSkipped;
            wake = !waiting;
            waiting = Submission{image, t};
        }
        if (wake) encodeQueue->async(common::bindWeak(weak_from_this(), [](Impl* self) { self->encodeWaiting(); }));
    }

    // On the encoder's thread: the newest waiting picture, with the keyframe
    // request as it stands now.
    void encodeWaiting() {
        auto encoder = currentSession();
        Submission next;
        bool forced;
        {
            std::lock_guard guard(lock);
            if (!waiting) return;
            next = std::move(*waiting);
            waiting.reset();
            if (!encoder) return;
            encoding = true;
            forced = std::exchange(forceKeyframe, false);
        }
        encodeNow(*encoder, *next.image, next.t, forced);
    }

    // On the encoder's thread.
    void encodeNow(VideoEncoder& encoder, const CapturedImage& image, double t, bool forced) {
        const double started = now();
        VideoEncoder::Output out = encoder.encode(image, t, forced);
        const double took = now() - started;
        int fps;
        {
            std::lock_guard guard(lock);
            encoding = false;
            // A keyframe that did not come out stays requested.
            if (forced && (out.status != 0 || !out.frame || !out.frame->isKeyframe)) forceKeyframe = true;
            fps = targetFps;
        }
        if (presets && out.status == 0) adaptPreset(encoder, took, fps, out.frame && out.frame->isKeyframe);
        if (out.status != 0) {
            const std::int32_t status = out.status;
            captureQueue->async(
                common::bindWeak(weak_from_this(), [status](Impl* self) { self->encodeFailed(status); }));
            return;
        }
        if (!out.frame || out.frame->data.empty()) return;
        ++framesEncoded;
        EncodedFrame frame;
        frame.data = std::move(out.frame->data);
        frame.isKeyframe = out.frame->isKeyframe;
        frame.timestamp90k = CaptureVideoPipeline::timestamp90k(t);
        frame.captureTime = t;
        if (owner.onFrame) owner.onFrame(std::move(frame));
    }

    // On the encoder's thread: one encode's time into the preset policy.
    void adaptPreset(VideoEncoder& encoder, double took, int fps, bool keyframe) {
        const auto next = presets->noteEncode(took, fps, keyframe);
        if (!next) return;
        presetNow = *next;
        char text[160];
        std::snprintf(text, sizeof text, "encoder preset %s (encodes took up to %.1f ms of %.1f ms a frame)",
                      presetName(*next), presets->lastP95() * 1000, 1000.0 / std::max(fps, 1));
        Log::info("video", text);
        if (const auto status = encoder.setPreset(*next); status != 0)
            Log::warn("video", "encoder refused preset " + std::string(presetName(*next)) + " (" +
                                   std::to_string(status) + ")");
    }

    // On captureQueue.
    void encodeFailed(std::int32_t status) {
        const std::uint64_t count = ++encodeErrors;
        if (count == 1 || count % 300 == 0)
            Log::warn("video", "encoding a frame failed (" + std::to_string(status) + "), " + std::to_string(count) +
                                   " so far");
        if (status != VideoEncoder::invalidSession) return;
        Log::warn("video", "the encoder stopped working; starting a new one");
        std::shared_ptr<VideoEncoder> old;
        {
            std::lock_guard guard(objects);
            if (stopped) return;
            old = std::move(session);
            session.reset();
        }
        if (old) old->invalidate();
        std::shared_ptr<VideoEncoder> fresh;
        try {
            fresh = options.encoders(encoderSettings(), frameBuffers);
        } catch (const std::exception& e) {
            Log::error("video", std::string("could not start a new encoder: ") + e.what());
            if (owner.onCaptureStopped) owner.onCaptureStopped("the video encoder failed");
            return;
        }
        {
            std::lock_guard guard(objects);
            if (stopped) return;
            session = fresh;
        }
        std::optional<int> bitrate;
        int fps, configured;
        {
            std::lock_guard guard(lock);
            bitrate = bitrateNow;
            fps = targetFps;
            configured = config.fps;
            forceKeyframe = true;
        }
        if (bitrate) setBitrate(*bitrate);
        if (fps != configured) setFrameRate(fps);
    }

    // --- controls ---

    void setBitrate(int kbps) {
        {
            std::lock_guard guard(lock);
            bitrateNow = kbps;
        }
        auto encoder = currentSession();
        if (!encoder) return;
        if (const auto status = encoder->setBitrate(kbps); status != 0)
            Log::warn("video", "encoder refused bitrate " + std::to_string(kbps) + " kbps (" + std::to_string(status) +
                                   ")");
    }

    void setFrameRate(int fps) {
        {
            std::lock_guard guard(lock);
            targetFps = std::min(config.fps, std::max(fps, 1));
        }
        auto encoder = currentSession();
        if (!encoder) return;
        if (const auto status = encoder->setExpectedFrameRate(fps); status != 0)
            Log::warn("video", "encoder refused frame rate " + std::to_string(fps) + " (" + std::to_string(status) + ")");
    }
};

CaptureVideoPipeline::CaptureVideoPipeline(const Config& config, Options options)
    : impl_(std::make_shared<Impl>(*this, config, std::move(options))) {}

CaptureVideoPipeline::~CaptureVideoPipeline() {
    stop();
    drain();
}

std::uint32_t CaptureVideoPipeline::timestamp90k(double t) {
    const auto ticks = static_cast<std::int64_t>(t * 90000.0);  // truncated toward zero
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ticks));
}

common::Status CaptureVideoPipeline::start() {
    Impl& m = *impl_;
    const Config config = this->config();
    // Frame buffers kept between frames and sessions follow this stream's size.
    fitVideoFrameBuffers(m.frameBuffers, config.width, config.height, config.bitrateKbps);

    // The encoder.
    // An encoder that cannot be made throws from its constructor.
    std::shared_ptr<VideoEncoder> encoder;
    try {
        encoder = m.options.encoders(m.encoderSettings(), m.frameBuffers);
    } catch (const HostError& error) {
        return error.asStatus();
    }
    {
        std::lock_guard guard(m.objects);
        m.session = encoder;
    }

    // The display.
    if (!m.options.capture) return HostError::displayNotCapturable(config.displayID).asStatus();
    const auto displays = m.options.capture->shareableDisplays();
    if (!displays.ok()) return displays.status();
    if (std::find(displays->begin(), displays->end(), config.displayID) == displays->end())
        return HostError::displayNotCapturable(config.displayID).asStatus();

    // The stream.
    platform::CaptureSettings settings;
    settings.width = config.width;
    settings.height = config.height;
    settings.minimumFrameInterval = 1.0 / (double(std::max(config.fps, 1)) * 1.1);
    // Pictures as the encoder takes them, so that it encodes them in place.
    settings.pixelFormat = encoder->inputFormat();
    settings.fullRange = (config.cscMode & 1) != 0;
    settings.colorMatrix = matrixOf(config.cscMode);
    settings.queueDepth = 6;
    settings.showsCursor = true;
    settings.preservesAspectRatio = true;
    {
        std::lock_guard guard(m.objects);
        m.streamConfig = settings;
    }
    std::weak_ptr<Impl> weak = impl_;
    auto onFrame = common::bindWeak(weak, [weak](Impl* self, CaptureFrameStatus status, Image image) {
        const double t = self->now();
        self->captureQueue->async(common::bindWeak(weak, [t, status, image = std::move(image)](Impl* self) mutable {
            self->frameArrived(t, status, std::move(image));
        }));
    });
    auto onStop = common::bindWeak(weak, [weak](Impl* self, const common::Status& error) {
        Log::error("video", "capture stopped: " + error.text());
        self->captureQueue->async(common::bindWeak(weak, [](Impl* self) {
            self->ticking = false;
            self->slotTimer.cancel();
            self->lastBuffer.reset();
            self->pending.reset();
        }));
        if (self->owner.onCaptureStopped) self->owner.onCaptureStopped(error.text());
    });
    std::shared_ptr<platform::ScreenCapture::Stream> stream =
        m.options.capture->makeStream(config.displayID, settings, onFrame, onStop);
    if (!stream) return HostError::displayNotCapturable(config.displayID).asStatus();
    if (common::Status status = stream->start(); !status.ok()) return status;

    // The slot timer, from now on.
    {
        std::lock_guard guard(m.objects);
        m.stream = stream;
    }
    m.captureQueue->async(common::bindWeak(weak, [](Impl* self) {
        self->ticking = true;
        self->tick(self->now());
    }));

    // Say what it captures.
    Log::info("video", "capturing display " + std::to_string(config.displayID) + " at " +
                           std::to_string(config.width) + "x" + std::to_string(config.height) + " " +
                           std::to_string(config.fps) + " fps, " + codecName(config.codec) + " " +
                           std::to_string(config.bitrateKbps) + " kbps");
    return {};
}

void CaptureVideoPipeline::stop() {
    Impl& m = *impl_;
    std::shared_ptr<platform::ScreenCapture::Stream> stream;
    {
        std::lock_guard guard(m.objects);
        stream = std::move(m.stream);
        m.stream.reset();
    }
    m.captureQueue->sync([&m] {
        m.ticking = false;
        m.slotTimer.cancel();
    });
    if (stream) stream->stop();
    stream.reset();
    // What capture already handed over may still reach the encoder; the
    // encoder then finishes its frames (onFrame may still be called).
    m.captureQueue->sync([] {});
    m.encodeQueue->sync([] {});
    std::shared_ptr<VideoEncoder> session;
    {
        std::lock_guard guard(m.objects);
        m.stopped = true;
        session = std::move(m.session);
        m.session.reset();
    }
    if (session) session->invalidate();
}

void CaptureVideoPipeline::requestKeyframe() {
    {
        std::lock_guard guard(impl_->lock);
        impl_->forceKeyframe = true;
    }
    // A still screen sends nothing of itself: the slot timer decides when.
    impl_->captureQueue->async(common::bindWeak(std::weak_ptr<Impl>(impl_), [](Impl* self) { self->rearm(); }));
}

void CaptureVideoPipeline::setShowsCursor(bool shows) {
    Impl& m = *impl_;
    std::shared_ptr<platform::ScreenCapture::Stream> stream;
    platform::CaptureSettings settings;
    {
        std::lock_guard guard(m.objects);
        if (!m.stream || !m.streamConfig) return;
        if (m.streamConfig->showsCursor == shows) return;
        m.streamConfig->showsCursor = shows;
        settings = *m.streamConfig;
        stream = m.stream;
    }
    Log::info("video", shows ? "drawing the Mac pointer in the stream"
                             : "client draws its own pointer; hiding the Mac pointer");
    if (const common::Status status = stream->updateSettings(settings); !status.ok())
        Log::warn("video", "could not change the pointer setting: " + status.text());
}

void CaptureVideoPipeline::setBitrate(int kbps) {
    impl_->setBitrate(kbps);
}

void CaptureVideoPipeline::setKeyframeLimit(std::optional<int> bytes) {
    Impl& m = *impl_;
    auto encoder = m.currentSession();
    if (!encoder) return;
    const int fps = config().fps;
    if (const auto status = encoder->setDataRateLimit(bytes, 1.0 / std::max(fps, 1)); status != 0)
        Log::warn("video", "encoder refused the frame size cap (" + std::to_string(status) + ")");
}

void CaptureVideoPipeline::setFrameRate(int fps) {
    impl_->setFrameRate(fps);
}

common::Status CaptureVideoPipeline::switchDisplay(std::uint32_t display) {
    Impl& m = *impl_;
    std::vector<std::uint32_t> displays;
    if (m.options.capture) {
        auto listed = m.options.capture->shareableDisplays();
        if (!listed.ok()) return listed.status();
        displays = std::move(listed).value();
    }
    std::shared_ptr<platform::ScreenCapture::Stream> stream;
    {
        std::lock_guard guard(m.objects);
        stream = m.stream;
    }
    if (!stream || std::find(displays.begin(), displays.end(), display) == displays.end())
        return HostError::displayNotCapturable(display).asStatus();
    if (common::Status status = stream->updateDisplay(display); !status.ok()) return status;
    {
        std::lock_guard guard(m.lock);
        m.config.displayID = display;
        m.forceKeyframe = true;
    }
    Log::info("video", "now capturing display " + std::to_string(display));
    return {};
}

int CaptureVideoPipeline::takeFramesSkipped() {
    std::lock_guard guard(impl_->lock);
    return std::exchange(impl_->framesSkipped, 0);
}

VideoPipeline::CaptureStalls CaptureVideoPipeline::takeCaptureStalls() {
    std::lock_guard guard(impl_->lock);
    CaptureStalls out{impl_->stalls, static_cast<int>(impl_->longestStall * 1000)};
    impl_->stalls = 0;
    impl_->longestStall = 0;
    return out;
}

std::optional<std::string> CaptureVideoPipeline::takeOddFrames() {
    std::lock_guard guard(impl_->lock);
    if (impl_->oddFrames.empty()) return std::nullopt;
    static const std::pair<CaptureFrameStatus, const char*> labels[] = {
        {CaptureFrameStatus::blank, "blank"},
        {CaptureFrameStatus::suspended, "suspended"},
        {CaptureFrameStatus::stopped, "stopped"},
    };
    std::string text;
    for (const auto& [status, label] : labels) {
        auto it = impl_->oddFrames.find(status);
        if (it == impl_->oddFrames.end()) continue;
        if (!text.empty()) text += ", ";
        text += std::to_string(it->second) + " " + label;
    }
    impl_->oddFrames.clear();
    return text;
}

VideoPipeline::Config CaptureVideoPipeline::config() const {
    std::lock_guard guard(impl_->lock);
    return impl_->config;
}

std::uint64_t CaptureVideoPipeline::framesEncoded() const {
    return impl_->framesEncoded.load();
}

std::uint64_t CaptureVideoPipeline::encodeErrors() const {
    return impl_->encodeErrors.load();
}

void CaptureVideoPipeline::drain(bool encoder) {
    impl_->captureQueue->sync([] {});
    if (!encoder) return;
    impl_->encodeQueue->sync([] {});
    impl_->captureQueue->sync([] {});
}

MediaPipelines withScreenCapture(std::shared_ptr<platform::ScreenCapture> capture, common::Clock& clock,
                                 common::Scheduler& scheduler) {
    MediaPipelines p = MediaPipelines::withoutCapture();
    p.video = [capture, &clock, &scheduler](
                  const VideoPipeline::Config& config,
                  std::shared_ptr<common::BufferPool> frameBuffers) -> std::unique_ptr<VideoPipeline> {
        CaptureVideoPipeline::Options options;
        options.capture = capture;
        options.frameBuffers = std::move(frameBuffers);
        options.clock = &clock;
        options.scheduler = &scheduler;
        return std::make_unique<CaptureVideoPipeline>(config, std::move(options));
    };
    return p;
}

}  // namespace tolvane
