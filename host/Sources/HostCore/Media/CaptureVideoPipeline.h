#pragma once
// The capture-and-encode pipeline of one stream: captures a display through
// the platform's ScreenCapture at the session's frame rate, encodes each
// picture and hands each access unit in Annex B form to the observer from
// the encoder's sequence "video.encode". The capture's frame interval is the one
// clock of a moving picture: a picture is encoded as it arrives (or waits
// only for the encoder); only one that comes less than a quarter of an
// interval after a repeat or a keyframe the pipeline sent by itself waits
// for that quarter interval.
//
// Capture, conversion and encoding overlap: the capture fetches and converts
// the next picture on its own thread while the encoder works on this one,
// and never waits for it. One picture at most waits for the encoder; a newer
// one takes its place and the older is counted as skipped, so a slow encoder
// drops frames instead of queueing them and always gets the newest picture.
//
// An encoder that cannot keep the frame interval even at its fastest preset
// does not make the stream skip frames at random: the rate policy picks a
// steady lower rate from the measured encode times, the capture is paced at
// it, the encoder is told it, and the observer hears of it (rateLimit); once
// the encodes fit the asked rate again it returns to it. Below the policy's
// lowest rate the capture keeps that rate and the encoder skips what it
// cannot take; the observer then hears the rate that comes out.
//
// A still screen costs nothing: while the capture reports nothing changed,
// nothing is encoded, except a repeat of the last picture now and then (half
// a second after it, so that the picture settles at full quality, then at
// doubling gaps up to four seconds, so the client still hears from the
// stream) and at once when a keyframe is asked for. The first change after a
// still period goes at once. Capture callbacks and the
// slot timer run on the sequence "video.capture"; the timer is set only for
// what waits for a time (a picture that came too soon, a keyframe on a still
// screen, the next repeat), so a still screen wakes nothing but the capture,
// which itself looks about once a second (kCaptureQuietInterval). A gap of
// more than 0.1 s between capture callbacks counts as a stall, after an idle
// one only past that quiet interval.
//
// Threads: both sequences run on the global pool; only the platform's capture
// loop has a thread of its own. The public methods are called on one sequence
// (the session's); the controls return at once and take effect in call order
// on the pipeline's sequences, where the state they change lives.

#include <memory>
#include <optional>

#include "HostCore/Media/VideoEncoder.h"
#include "HostCore/Media/VideoPipeline.h"
#include "HostCore/Media/VideoRatePolicy.h"
#include "Platform/ScreenCapture.h"
#include "common/Clock.h"
#include "common/Scheduler.h"

namespace tolvane {

class CaptureVideoPipeline final : public VideoPipeline {
public:
    struct Options {
        std::shared_ptr<platform::ScreenCapture> capture;
        // Required: the engine's video frame buffers, which the encoder's
        // frames take theirs from; sized for this stream at its start.
        std::shared_ptr<common::BufferPool> frameBuffers;
        VideoEncoderFactory encoders = softwareVideoEncoders();
        // How the encoder's speed preset follows the measured encode times
        // (on `clock`); none keeps the fastest preset.
        std::optional<VideoPresetPolicy::Tuning> presets = VideoPresetPolicy::Tuning{};
        // How the rate frames go at follows the encode times once the
        // fastest preset is reached; none keeps the asked rate.
        std::optional<VideoRatePolicy::Tuning> rates = VideoRatePolicy::Tuning{};
        common::Clock* clock = &common::systemClock();
        common::Scheduler* scheduler = &common::systemScheduler();
    };

    // Throws std::invalid_argument without frame buffers.
    CaptureVideoPipeline(const Config& config, Options options, Observer observer);
    ~CaptureVideoPipeline() override;
    CaptureVideoPipeline(const CaptureVideoPipeline&) = delete;
    CaptureVideoPipeline& operator=(const CaptureVideoPipeline&) = delete;

    // Why not: HostError::encoderFailed's or displayNotCapturable's status,
    // or the capture's own.
    common::Status start() override;
    void stop() override;
    void requestKeyframe() override;
    void setShowsCursor(bool shows) override;
    void setBitrate(int kbps) override;
    void setKeyframeLimit(std::optional<int> bytes) override;
    void setFrameRate(int fps) override;
    common::Status switchDisplay(std::uint32_t display) override;
    int takeFramesSkipped() override;
    CaptureStalls takeCaptureStalls() override;
    std::optional<std::string> takeOddFrames() override;

    Config config() const;
    // Frames encoded and handed on since the start; never reset.
    std::uint64_t framesEncoded() const;
    // Failed encodes since the start; never reset.
    std::uint64_t encodeErrors() const;
    // The encoder's speed preset: the one it runs at, or is being rebuilt
    // for; an encoder that refused another preset, or whose rebuild for it
    // failed, is at the one it ran at.
    EncoderPreset preset() const;
    // Since the start, never reset: the preset steps the policy took, and
    // the encoders built anew for other settings that took over (a preset,
    // or a rate control the encoder cannot change while it runs), each
    // starting with a keyframe; a step made in place builds none.
    std::uint64_t presetSteps() const;
    std::uint64_t encoderRebuilds() const;
    // The rate pictures go to the encoder at now: the asked one, or the
    // encoder's limit below it (the lowest rate, where the encoder is too
    // slow even for that one, as rateLimit then says).
    int sendRate() const;
    // Waits until the capture sequence (and the encoder's, unless told not
    // to) have run what was posted to them so far (for tests on a manual clock).
    void drain(bool encoder = true);

    // A still screen's last picture is encoded again this long after the
    // last picture went, then after twice as long each time, up to the
    // longest gap (seconds).
    static constexpr double stillRepeatFirst = 0.5;
    static constexpr double stillRepeatLongest = 4.0;

    // The 90 kHz presentation time of a frame captured at `t` seconds.
    static std::uint32_t timestamp90k(double t);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// Pipelines over the platform's screen capture and libavcodec; sound capture
// is not available (its start says so, as in withoutCapture()).
MediaPipelines withScreenCapture(std::shared_ptr<platform::ScreenCapture> capture,
                                 common::Clock& clock = common::systemClock(),
                                 common::Scheduler& scheduler = common::systemScheduler());

}  // namespace tolvane
