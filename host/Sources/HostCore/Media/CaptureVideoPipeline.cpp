#include "HostCore/Media/CaptureVideoPipeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "HostCore/Core/HostError.h"
#include "HostCore/Core/RateLimitedWarning.h"
#include "HostCore/Media/VideoBuffers.h"
#include "common/Log.h"
#include "common/Required.h"
#include "common/TaskRunner.h"
#include "common/ThreadPool.h"

namespace tolvane {

using platform::CaptureFrameStatus;
using platform::CapturedImage;
// A picture from the capture, numbered as it came (for PictureChanges).
struct Image {
    std::shared_ptr<const CapturedImage> image;
    std::uint64_t number = 0;
    explicit operator bool() const { return bool(image); }
    void reset() { image.reset(); }
};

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

// The pipeline's state is split by the sequence that touches it, so that
// nothing but the statistics needs a lock:
// - the owner's sequence (whoever calls the public methods: the session's):
//   the stream, its settings and the configuration; the stream and its
//   settings also under streamMutex, as the encoder's sequence paces the
//   capture at the rate the encoder keeps;
// - "video.capture": the frame slots, the still-screen repeats, the keyframe
//   request and the one picture that waits for a busy encoder;
// - "video.encode": the encoder, its preset and rate policies and the pacing
//   values it was given, which it applies again to a replacement; the rate
//   frames go at is decided here and handed to the capture sequence.
// Each hop is a post; the encoder reports each finished encode back to the
// capture sequence, which then hands it the picture that waited.
struct CaptureVideoPipeline::Impl : std::enable_shared_from_this<Impl> {
    Impl(CaptureVideoPipeline& owner, const Config& config, Options options)
        : owner(owner),
          options(std::move(options)),
          frameBuffers(
              common::required(this->options.frameBuffers.get(), "CaptureVideoPipeline's video frame buffers")),
          initial(config),
          config(config),
          capture("video.capture", common::globalPool(), *this->options.scheduler),
          encode("video.encode", common::globalPool(), *this->options.scheduler) {
        slots.targetFps = config.fps;
        encoder.targetFps = config.fps;
        if (this->options.presets)
            encoder.presets.emplace(EncoderPreset::ultrafast, *this->options.presets);
        if (this->options.rates) encoder.rates.emplace(config.fps, *this->options.rates);
        encoder.presetFailures.emplace("video", *this->options.clock);
        stats.sendFps = config.fps;
    }

    CaptureVideoPipeline& owner;
    Options options;
    common::BufferPool& frameBuffers;  // options.frameBuffers
    const Config initial;              // what the encoder is made for

    // --- the owner's sequence ---
    Config config;
    std::mutex streamMutex;
    std::shared_ptr<platform::ScreenCapture::Stream> stream;     // streamMutex
    std::optional<platform::CaptureSettings> streamConfig;       // streamMutex

    // --- "video.capture" ---
    struct Slots {
        int targetFps = 0;
        bool forceKeyframe = true;
        bool stopped = false;
        // The picture that waits while the encoder works on another; a newer
        // one takes its place (the older one is skipped).
        struct Submission {
            Image image;
            double t = 0;
        };
        std::optional<Submission> waiting;
        bool encoding = false;
        Image lastBuffer;
        double lastChange = 0;
        Image pending;
        // What changed in the pictures that came since the one that went to
        // the encoder last.
        PictureChanges changes;
        std::uint64_t came = 0;  // pictures numbered so far
        double lastSubmit = 0;  // when a picture last went to the encoder
        // When the pipeline last sent a picture by itself (a repeat, a
        // keyframe on a still screen).
        double lastRepeat = -std::numeric_limits<double>::infinity();
        double repeatGap = CaptureVideoPipeline::stillRepeatFirst;  // from lastSubmit to the next repeat
        double lastCallback = 0;
        bool lastCallbackIdle = false;
        bool stalled = false;
        // The slot timer runs only when something waits for a time: a
        // picture that came too soon after the last one, a keyframe asked
        // for on a still screen, the next repeat.
        common::Timer slotTimer;
        double timerAt = 0;    // when it fires; 0: not set
        bool ticking = false;  // between start and the end of capture
    } slots;

    // --- "video.encode" ---
    struct Encoder {
        std::shared_ptr<VideoEncoder> session;
        bool stopped = false;
        int targetFps = 0;
        std::optional<int> bitrateNow;
        std::optional<VideoPresetPolicy> presets;
        // The preset the encoder runs at, or is being rebuilt for; a
        // replacement is made with it.
        EncoderPreset presetNow = EncoderPreset::ultrafast;
        std::optional<VideoRatePolicy> rates;
        std::optional<int> toldLimit;  // what the observer last heard
        // A change of preset that keeps failing (the policy asks for a
        // step faster again at every window that runs long) says so once a
        // minute.
        std::optional<RateLimitedWarning> presetFailures;
    } encoder;

    // --- statistics: written on the sequences, taken by the owner ---
    mutable std::mutex statsMutex;
    struct Stats {
        int framesSkipped = 0;
        int stalls = 0;
        double longestStall = 0;
        std::map<CaptureFrameStatus, int> oddFrames;
        std::uint64_t framesEncoded = 0;  // never reset
        std::uint64_t encodeErrors = 0;   // never reset
        EncoderPreset preset = EncoderPreset::ultrafast;  // Encoder::presetNow
        std::uint64_t presetSteps = 0;                    // never reset
        std::uint64_t encoderRebuilds = 0;                // never reset
        int sendFps = 0;                                  // the rate frames go at
    } stats;

    template <class F>
    auto withStats(F f) {
        std::lock_guard guard(statsMutex);
        return f(stats);
    }

    common::Sequence capture;
    common::Sequence encode;
    common::SequenceChecker onCaptureSequence{common::SequenceChecker::detached};
    common::SequenceChecker onEncodeSequence{common::SequenceChecker::detached};

    double now() const { return mediaTime(*options.clock); }

    template <class F>
    void onCapture(F f) {
        capture.post(common::bindWeak(weak_from_this(), std::move(f)));
    }
    template <class F>
    void onEncoder(F f) {
        encode.post(common::bindWeak(weak_from_this(), std::move(f)));
    }

    // --- "video.capture": capture callbacks and the slot timer ---

    void frameArrived(double t, CaptureFrameStatus status, Image image) {
        TOLVANE_CHECK_SEQUENCE(onCaptureSequence);
        if (slots.stopped) return;
        noteCallback(t, status);
        switch (status) {
            case CaptureFrameStatus::complete: break;
            case CaptureFrameStatus::blank:
            case CaptureFrameStatus::suspended:
            case CaptureFrameStatus::stopped: withStats([status](Stats& s) { return ++s.oddFrames[status]; }); return;
            default: return;
        }
        if (!image) return;
        slots.changes.came(image.number = ++slots.came, image.image->changed);
        slots.lastBuffer = image;
        slots.lastChange = t;
        slots.repeatGap = CaptureVideoPipeline::stillRepeatFirst;
        if (mayGo(t)) {
            slots.pending.reset();
            submit(image, t);
        } else {
            slots.pending = std::move(image);
        }
        rearm();
    }

    // The capture keeps the frame rate (its minimum frame interval is the
    // stream's: no interval of its grid holds two pictures); the pipeline
    // only keeps a picture from going closer than a quarter of an interval
    // after a repeat or a keyframe it sent by itself, which the capture does
    // not know of. So a new picture goes to the encoder as it arrives,
    // without waiting for a slot of a second clock, and so does a fresh
    // change that the capture takes just after the picture before (the
    // encoder takes it at once when it is free, or next).
    double nextAllowed() const { return slots.lastRepeat + 0.25 / slots.targetFps; }
    bool mayGo(double t, double early = 0) const { return t + early >= nextAllowed(); }

    void tick(double t) {
        TOLVANE_CHECK_SEQUENCE(onCaptureSequence);
        slots.timerAt = 0;
        if (slots.lastBuffer && !slots.stopped) {
            if (slots.pending) {
                if (mayGo(t, 0.002)) {
                    Image image = std::move(slots.pending);
                    slots.pending.reset();
                    submit(image, t);
                }
            } else if (encoderIdle() && t >= repeatDue()) {
                if (t >= slots.lastSubmit + slots.repeatGap)
                    slots.repeatGap = std::min(2 * slots.repeatGap, CaptureVideoPipeline::stillRepeatLongest);
                slots.lastRepeat = t;
                submit(slots.lastBuffer, t);
            }
        }
        rearm();
    }

    bool encoderIdle() const { return !slots.waiting && !slots.encoding; }

    // Nothing new: when the last picture goes again. A keyframe asked for
    // while the screen stands still goes once one and a half intervals have
    // passed since the last picture came and since the last one went (a
    // moving screen's next picture takes the request); otherwise the
    // picture is repeated after repeatGap, so that it settles at full
    // quality and the client hears from the stream, at doubling gaps. Neither
    // takes a frame slot, so the first change after a still period goes out
    // at once.
    double repeatDue() const {
        const double due = slots.lastSubmit + slots.repeatGap;
        if (!slots.forceKeyframe) return due;
        return std::min(due, std::max(slots.lastSubmit, slots.lastChange) + 1.5 / slots.targetFps);
    }

    // Sets the slot timer for the earliest thing that waits for a time.
    void rearm() {
        if (!slots.ticking || !slots.lastBuffer) return;
        double at;
        if (slots.pending) {
            at = nextAllowed() - 0.002;
        } else {
            at = repeatDue();
            // A busy encoder takes the keyframe request with its next picture,
            // or leaves it for when it is free.
            if (!encoderIdle()) at = std::max(at, now() + 1.0 / slots.targetFps);
        }
        if (slots.timerAt > 0 && slots.timerAt <= at) return;
        slots.timerAt = at;
        const double delay = std::max(0.0, at - now());
        slots.slotTimer = capture.postDelayed(
            std::chrono::duration_cast<common::Duration>(std::chrono::duration<double>(delay)),
            common::bindWeak(weak_from_this(), [](Impl* self) { self->tick(self->now()); }),
            std::chrono::milliseconds(1));
    }

    // A gap of more than 0.1 s between callbacks is a stall; after an idle
    // frame the capture may rest until something changes, up to its quiet
    // interval, so there the gap may be that much longer.
    void noteCallback(double t, CaptureFrameStatus status) {
        const double allowed = 0.1 + (slots.lastCallbackIdle ? platform::kCaptureQuietInterval : 0.0);
        if (slots.lastCallback > 0 && t - slots.lastCallback > allowed) slots.stalled = true;
        slots.lastCallbackIdle = status == CaptureFrameStatus::idle;
        if (slots.stalled) {
            const double gap = t - slots.lastCallback;
            withStats([gap](Stats& s) {
                ++s.stalls;
                return s.longestStall = std::max(s.longestStall, gap);
            });
            char text[64];
            std::snprintf(text, sizeof text, "screen capture stalled for %.0f ms", gap * 1000);
            Log::warn("video", text);
            slots.stalled = false;
        }
        slots.lastCallback = t;
    }

    // Hands the picture to the encoder, or puts it in place of the one that
    // still waits for the encoder (that one is skipped). Never blocks.
    void submit(const Image& image, double t) {
        slots.lastSubmit = t;
        if (slots.encoding) {
            if (slots.waiting) withStats([](Stats& s) { return ++s.framesSkipped; });
            slots.waiting = Slots::Submission{image, t};
            return;
        }
        slots.encoding = true;
        const bool forced = std::exchange(slots.forceKeyframe, false);
        onEncoder([image = image.image, t, forced, changed = slots.changes.goes(image.number)](Impl* self) {
            self->encodeNow(*image, t, forced, changed);
        });
    }

    // The encoder is done with a picture; `keyframeAgain` when a keyframe is
    // still owed (the one asked for did not come out, or the encoder is new).
    void encoded(bool keyframeAgain) {
        slots.encoding = false;
        if (keyframeAgain) slots.forceKeyframe = true;
        if (slots.stopped) {
            slots.waiting.reset();
            return;
        }
        if (slots.waiting) {
            auto next = std::move(*slots.waiting);
            slots.waiting.reset();
            submit(next.image, next.t);
        }
        rearm();
    }

    void captureEnded() {
        TOLVANE_CHECK_SEQUENCE(onCaptureSequence);
        slots.ticking = false;
        slots.slotTimer.cancel();
        slots.lastBuffer.reset();
        slots.pending.reset();
    }

    // --- "video.encode" ---

    VideoEncoder::Settings encoderSettings() const {
        return {initial.width, initial.height, initial.fps,       initial.bitrateKbps,
                initial.codec, initial.cscMode, encoder.presetNow};
    }

    void encodeNow(const CapturedImage& image, double t, bool forced, const ChangedArea& changed) {
        const std::shared_ptr<VideoEncoder> session = encoder.session;
        if (!session) {
            onCapture([forced](Impl* self) { self->encoded(forced); });
            return;
        }
        const double started = now();
        VideoEncoder::Output out = session->encode(image, t, forced, changed);
        const double took = now() - started;
        // A keyframe that did not come out stays requested.
        bool keyframeAgain = forced && (out.status != 0 || !out.frame || !out.frame->isKeyframe);
        // An encoder rebuilt for other settings took this image: its first
        // frames are slow while it settles.
        if (out.rebuilt) encoderStarted();
        // One that could not be made leaves the running one at its preset.
        if (out.rebuildFailed) {
            encoder.presetFailures->warn("the encoder could not be built anew (" +
                                         std::to_string(out.rebuildFailed->status) + "); it goes on as it was, at preset " +
                                         presetName(out.rebuildFailed->preset));
            keepPreset(out.rebuildFailed->preset);
        }
        if (out.rebuilt) withStats([](Stats& s) { return ++s.encoderRebuilds; });
        if (out.status == 0)
            adapt(*session, took, out.frame && out.frame->isKeyframe,
                  changedShare(initial.width, initial.height, changed, image.width, image.height));
        if (out.status != 0) keyframeAgain = encodeFailed(out.status) || keyframeAgain;
        onCapture([keyframeAgain](Impl* self) { self->encoded(keyframeAgain); });
        if (out.status != 0 || !out.frame || out.frame->data.empty()) return;
        withStats([](Stats& s) { return ++s.framesEncoded; });
        EncodedFrame frame;
        frame.data = std::move(out.frame->data);
        frame.isKeyframe = out.frame->isKeyframe;
        frame.timestamp90k = CaptureVideoPipeline::timestamp90k(t);
        frame.captureTime = t;
        if (owner.observer().frame) owner.observer().frame(std::move(frame));
    }

    // One encode's time into the policies. The rate falls only once the
    // fastest preset is reached, and a slower preset is tried only at the
    // asked rate: while frames go at a lowered rate the preset stays.
    void adapt(VideoEncoder& session, double took, bool keyframe, double changed) {
        if (encoder.rates) {
            const bool fastest = !encoder.presets || encoder.presets->preset() <= options.presets->fastest;
            const int before = encoder.rates->fps(), keptBefore = encoder.rates->kept();
            if (const auto rate = encoder.rates->noteEncode(took, keyframe, fastest)) {
                char text[200];
                const double mean = encoder.rates->lastMean() * 1000, p95 = encoder.rates->lastP95() * 1000;
                if (*rate < before)
                    std::snprintf(text, sizeof text,
                                  "the encoder cannot keep %d fps (encodes took %.1f ms on average, up to %.1f ms): "
                                  "sending a steady %d fps",
                                  before, mean, p95, *rate);
                else
                    std::snprintf(text, sizeof text,
                                  "the encoder keeps up: sending a steady %d fps (encodes took %.1f ms on average, up to "
                                  "%.1f ms)",
                                  *rate, mean, p95);
                Log::info("video", text);
                applyRate();
            } else if (const int kept = encoder.rates->kept(); kept != keptBefore) {
                // Even the lowest rate is more than the encoder keeps: the
                // rate told is what comes out.
                char text[200];
                std::snprintf(text, sizeof text,
                              "the encoder keeps %.1f of the %d fps sent (encodes took %.1f ms on average, up to "
                              "%.1f ms): the rate told is %d fps",
                              encoder.rates->lastKept(), before, encoder.rates->lastMean() * 1000,
                              encoder.rates->lastP95() * 1000, kept);
                Log::info("video", text);
                tellLimit();
            }
            if (encoder.rates->lowered()) return;
        }
        if (encoder.presets) adaptPreset(session, took, keyframe, changed);
    }

    int sendFps() const { return encoder.rates ? encoder.rates->fps() : encoder.targetFps; }

    // The rate pictures go at, to the encoder, the capture and the frame
    // slots; the observer hears when the encoder's limit changed.
    void applyRate() {
        const int fps = sendFps();
        withStats([fps](Stats& s) { return s.sendFps = fps; });
        if (encoder.session) {
            if (const auto status = encoder.session->setExpectedFrameRate(fps); status != 0)
                Log::warn("video",
                          "encoder refused frame rate " + std::to_string(fps) + " (" + std::to_string(status) + ")");
        }
        {
            std::lock_guard guard(streamMutex);
            const double interval = 1.0 / double(fps);
            if (stream && streamConfig && streamConfig->minimumFrameInterval != interval) {
                streamConfig->minimumFrameInterval = interval;
                if (const common::Status status = stream->updateSettings(*streamConfig); !status.ok())
                    Log::warn("video", "could not change the capture's frame rate: " + status.text());
            }
        }
        onCapture([fps](Impl* self) { self->slots.targetFps = fps; });
        tellLimit();
    }

    // The observer hears the rate frames come out at when it changed: none
    // while that is the asked rate.
    void tellLimit() {
        const std::optional<int> limit =
            encoder.rates && encoder.rates->lowered() ? std::optional<int>(encoder.rates->kept()) : std::nullopt;
        if (limit == encoder.toldLimit) return;
        encoder.toldLimit = limit;
        if (owner.observer().rateLimit) owner.observer().rateLimit(limit);
    }

    // One encode's time into the preset policy.
    void adaptPreset(VideoEncoder& session, double took, bool keyframe, double changed) {
        const int fps = encoder.targetFps;
        const auto next = encoder.presets->noteEncode(took, fps, keyframe, session.threads(), changed);
        if (!next) return;
        const EncoderPreset before = encoder.presetNow;
        if (const auto status = session.setPreset(*next); status != 0) {
            encoder.presetFailures->warn("encoder refused preset " + std::string(presetName(*next)) + " (" +
                                         std::to_string(status) + "); it goes on at preset " + presetName(before));
            keepPreset(before);
            return;
        }
        encoder.presetNow = *next;
        withStats([&](Stats& s) {
            ++s.presetSteps;
            return s.preset = *next;
        });
        char text[160];
        std::snprintf(text, sizeof text,
                      "encoder preset %s (encodes took up to %.1f ms of %.1f ms a frame, at most %.2f cores)",
                      presetName(*next), encoder.presets->lastP95() * 1000, 1000.0 / std::max(fps, 1),
                      encoder.presets->lastCores());
        Log::info("video", text);
    }

    // The encoder stays at `running` (a change to another preset failed):
    // the policy, a replacement and the statistics go by it.
    void keepPreset(EncoderPreset running) {
        encoder.presetNow = running;
        withStats([&](Stats& s) { return s.preset = running; });
        if (encoder.presets) encoder.presets->changeFailed(running);
    }

    // A new encoder takes the next images.
    void startSession(std::shared_ptr<VideoEncoder> session) {
        encoder.session = std::move(session);
        encoderStarted();
    }

    // A new encoder (made, replaced, or rebuilt for another preset or rate
    // control) takes or took the image at hand: the policies do not judge
    // its first, slow encodes, counted from this one.
    void encoderStarted() {
        if (encoder.rates) encoder.rates->encoderStarted();
        if (encoder.presets) encoder.presets->encoderStarted(sendFps());
    }

    // Counts a failed encode; an encoder that stopped working is replaced.
    // True when a new encoder took over (its first frame must be a keyframe).
    bool encodeFailed(std::int32_t status) {
        const std::uint64_t count = withStats([](Stats& s) { return ++s.encodeErrors; });
        if (count == 1 || count % 300 == 0)
            Log::warn("video", "encoding a frame failed (" + std::to_string(status) + "), " + std::to_string(count) +
                                   " so far");
        if (status != VideoEncoder::invalidSession || encoder.stopped) return false;
        Log::warn("video", "the encoder stopped working; starting a new one");
        if (auto old = std::exchange(encoder.session, nullptr)) old->invalidate();
        auto made = options.encoders(encoderSettings(), frameBuffers);
        if (!made.ok()) {
            Log::error("video", "could not start a new encoder: " + made.status().text());
            if (owner.observer().captureStopped) owner.observer().captureStopped("the video encoder failed");
            return false;
        }
        startSession(std::move(*made));
        if (encoder.bitrateNow) setBitrate(*encoder.bitrateNow);
        if (sendFps() != initial.fps) applyRate();
        return true;
    }

    void setBitrate(int kbps) {
        encoder.bitrateNow = kbps;
        if (!encoder.session) return;
        if (const auto status = encoder.session->setBitrate(kbps); status != 0)
            Log::warn("video", "encoder refused bitrate " + std::to_string(kbps) + " kbps (" + std::to_string(status) +
                                   ")");
    }

    // The asked rate; frames go at it or at the encoder's limit below it.
    void setFrameRate(int fps) {
        encoder.targetFps = std::min(initial.fps, std::max(fps, 1));
        if (encoder.rates) encoder.rates->setAsked(encoder.targetFps);
        applyRate();
    }

    void setKeyframeLimit(std::optional<int> bytes) {
        if (!encoder.session) return;
        if (const auto status = encoder.session->setDataRateLimit(bytes, 1.0 / std::max(initial.fps, 1)); status != 0)
            Log::warn("video", "encoder refused the frame size cap (" + std::to_string(status) + ")");
    }

    void stopEncoder() {
        TOLVANE_CHECK_SEQUENCE(onEncodeSequence);
        encoder.stopped = true;
        if (auto session = std::exchange(encoder.session, nullptr)) session->invalidate();
    }
};

CaptureVideoPipeline::CaptureVideoPipeline(const Config& config, Options options, Observer observer)
    : VideoPipeline(std::move(observer)),
      impl_(std::make_shared<Impl>(*this, config, std::move(options))) {}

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
    const Config config = m.config;
    // Frame buffers kept between frames and sessions follow this stream's size.
    fitVideoFrameBuffers(m.frameBuffers, config.width, config.height, config.bitrateKbps);

    // The encoder, handed to its sequence.
    auto made = m.options.encoders(m.encoderSettings(), m.frameBuffers);
    if (!made.ok()) return made.status();
    std::shared_ptr<VideoEncoder> encoder = std::move(*made);
    m.onEncoder([encoder](Impl* self) {
        if (self->encoder.stopped)
            encoder->invalidate();
        else
            self->startSession(encoder);
    });

    // The display.
    if (!m.options.capture) return HostError::displayNotCapturable(config.displayID).asStatus();
    const auto displays = m.options.capture->shareableDisplays();
    if (!displays.ok()) return displays.status();
    if (std::find(displays->begin(), displays->end(), config.displayID) == displays->end())
        return HostError::displayNotCapturable(config.displayID).asStatus();

    // The stream, with pictures as the encoder takes them, so that it encodes
    // them in place.
    platform::CaptureSettings settings;
    settings.width = config.width;
    settings.height = config.height;
    // The capture's pace is the frame rate: it is the one clock of a moving
    // picture (see frameArrived).
    settings.minimumFrameInterval = 1.0 / double(std::max(config.fps, 1));
    settings.pixelFormat = encoder->inputFormat();
    settings.fullRange = (config.cscMode & 1) != 0;
    settings.colorMatrix = matrixOf(config.cscMode);
    settings.queueDepth = 6;
    settings.showsCursor = true;
    settings.preservesAspectRatio = true;
    {
        std::lock_guard guard(m.streamMutex);
        m.streamConfig = settings;
    }
    std::weak_ptr<Impl> weak = impl_;
    // The capture's loop hands each frame to the capture sequence, running
    // it there at once when the sequence is idle (no thread woken for it).
    auto onFrame = common::bindWeak(weak, [](Impl* self, CaptureFrameStatus status,
                                             std::shared_ptr<const CapturedImage> image) {
        const double t = self->now();
        self->capture.runHereOrPost(
            common::bindWeak(self->weak_from_this(), [t, status, image = std::move(image)](Impl* self) mutable {
                self->frameArrived(t, status, Image{std::move(image)});
            }));
    });
    auto onStop = common::bindWeak(weak, [](Impl* self, const common::Status& error) {
        Log::error("video", "capture stopped: " + error.text());
        self->onCapture([](Impl* self) { self->captureEnded(); });
        if (self->owner.observer().captureStopped) self->owner.observer().captureStopped(error.text());
    });
    std::shared_ptr<platform::ScreenCapture::Stream> stream =
        m.options.capture->makeStream(config.displayID, settings, onFrame, onStop);
    if (!stream) return HostError::displayNotCapturable(config.displayID).asStatus();
    if (common::Status status = stream->start(); !status.ok()) return status;

    // The slot timer, from now on.
    {
        std::lock_guard guard(m.streamMutex);
        m.stream = stream;
    }
    m.onCapture([](Impl* self) {
        self->slots.ticking = true;
        self->tick(self->now());
    });

    // Say what it captures.
    Log::info("video", "capturing display " + std::to_string(config.displayID) + " at " +
                           std::to_string(config.width) + "x" + std::to_string(config.height) + " " +
                           std::to_string(config.fps) + " fps, " + codecName(config.codec) + " " +
                           std::to_string(config.bitrateKbps) + " kbps");
    return {};
}

// Once stop returns, no frame is encoded and the observer is not told of another.
void CaptureVideoPipeline::stop() {
    Impl& m = *impl_;
    m.onCapture([](Impl* self) {
        self->slots.stopped = true;
        self->slots.waiting.reset();
        self->captureEnded();
    });
    std::shared_ptr<platform::ScreenCapture::Stream> stream;
    {
        std::lock_guard guard(m.streamMutex);
        stream = std::exchange(m.stream, nullptr);
    }
    if (stream) stream->stop();
    m.onEncoder([](Impl* self) { self->stopEncoder(); });
    common::waitForPosted(m.capture);
    common::waitForPosted(m.encode);
}

void CaptureVideoPipeline::requestKeyframe() {
    // A still screen sends nothing of itself: the slot timer decides when.
    impl_->onCapture([](Impl* self) {
        self->slots.forceKeyframe = true;
        self->rearm();
    });
}

void CaptureVideoPipeline::setShowsCursor(bool shows) {
    Impl& m = *impl_;
    std::lock_guard guard(m.streamMutex);
    if (!m.stream || !m.streamConfig) return;
    if (m.streamConfig->showsCursor == shows) return;
    m.streamConfig->showsCursor = shows;
    Log::info("video", shows ? "drawing this computer's pointer in the stream"
                             : "client draws its own pointer; hiding this computer's pointer");
    if (const common::Status status = m.stream->updateSettings(*m.streamConfig); !status.ok())
        Log::warn("video", "could not change the pointer setting: " + status.text());
}

void CaptureVideoPipeline::setBitrate(int kbps) {
    impl_->onEncoder([kbps](Impl* self) { self->setBitrate(kbps); });
}

void CaptureVideoPipeline::setKeyframeLimit(std::optional<int> bytes) {
    impl_->onEncoder([bytes](Impl* self) { self->setKeyframeLimit(bytes); });
}

void CaptureVideoPipeline::setFrameRate(int fps) {
    // The encoder's sequence knows the rate it keeps: it paces the capture
    // and the frame slots at the lower of the two.
    impl_->onEncoder([fps](Impl* self) { self->setFrameRate(fps); });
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
        std::lock_guard guard(m.streamMutex);
        stream = m.stream;
    }
    if (!stream || std::find(displays.begin(), displays.end(), display) == displays.end())
        return HostError::displayNotCapturable(display).asStatus();
    if (common::Status status = stream->updateDisplay(display); !status.ok()) return status;
    m.config.displayID = display;
    m.onCapture([](Impl* self) { self->slots.forceKeyframe = true; });
    Log::info("video", "now capturing display " + std::to_string(display));
    return {};
}

int CaptureVideoPipeline::takeFramesSkipped() {
    return impl_->withStats([](Impl::Stats& s) { return std::exchange(s.framesSkipped, 0); });
}

VideoPipeline::CaptureStalls CaptureVideoPipeline::takeCaptureStalls() {
    return impl_->withStats([](Impl::Stats& s) {
        CaptureStalls out{s.stalls, static_cast<int>(s.longestStall * 1000)};
        s.stalls = 0;
        s.longestStall = 0;
        return out;
    });
}

std::optional<std::string> CaptureVideoPipeline::takeOddFrames() {
    const auto odd = impl_->withStats([](Impl::Stats& s) { return std::exchange(s.oddFrames, {}); });
    if (odd.empty()) return std::nullopt;
    static const std::pair<CaptureFrameStatus, const char*> labels[] = {
        {CaptureFrameStatus::blank, "blank"},
        {CaptureFrameStatus::suspended, "suspended"},
        {CaptureFrameStatus::stopped, "stopped"},
    };
    std::string text;
    for (const auto& [status, label] : labels) {
        auto it = odd.find(status);
        if (it == odd.end()) continue;
        if (!text.empty()) text += ", ";
        text += std::to_string(it->second) + " " + label;
    }
    return text;
}

VideoPipeline::Config CaptureVideoPipeline::config() const {
    return impl_->config;
}

std::uint64_t CaptureVideoPipeline::framesEncoded() const {
    return impl_->withStats([](Impl::Stats& s) { return s.framesEncoded; });
}

int CaptureVideoPipeline::sendRate() const {
    return impl_->withStats([](Impl::Stats& s) { return s.sendFps; });
}

std::uint64_t CaptureVideoPipeline::presetSteps() const {
    return impl_->withStats([](Impl::Stats& s) { return s.presetSteps; });
}

std::uint64_t CaptureVideoPipeline::encoderRebuilds() const {
    return impl_->withStats([](Impl::Stats& s) { return s.encoderRebuilds; });
}

EncoderPreset CaptureVideoPipeline::preset() const {
    return impl_->withStats([](Impl::Stats& s) { return s.preset; });
}

std::uint64_t CaptureVideoPipeline::encodeErrors() const {
    return impl_->withStats([](Impl::Stats& s) { return s.encodeErrors; });
}

void CaptureVideoPipeline::drain(bool encoder) {
    common::waitForPosted(impl_->capture);
    if (!encoder) return;
    common::waitForPosted(impl_->encode);
    common::waitForPosted(impl_->capture);
}

MediaPipelines withScreenCapture(std::shared_ptr<platform::ScreenCapture> capture, common::Clock& clock,
                                 common::Scheduler& scheduler) {
    MediaPipelines p = MediaPipelines::withoutCapture();
    p.video = [capture, &clock, &scheduler](
                  const VideoPipeline::Config& config, std::shared_ptr<common::BufferPool> frameBuffers,
                  VideoPipeline::Observer observer) -> std::unique_ptr<VideoPipeline> {
        CaptureVideoPipeline::Options options;
        options.capture = capture;
        options.frameBuffers = std::move(frameBuffers);
        options.clock = &clock;
        options.scheduler = &scheduler;
        return std::make_unique<CaptureVideoPipeline>(config, std::move(options), std::move(observer));
    };
    return p;
}

}  // namespace tolvane
