#pragma once
// Capture of one display into the video encoder, as the session drives it.
// The session builds one per stream through MediaPipelines and only talks to
// this interface.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "HostCore/Media/EncodedFrame.h"
#include "common/BufferPool.h"
#include "common/Status.h"

namespace tolvane {

class VideoPipeline {
public:
    struct Config {
        std::uint32_t displayID = 0;
        int width = 0;
        int height = 0;
        int fps = 0;
        int bitrateKbps = 0;
        VideoCodec codec = VideoCodec::h264;
        int cscMode = 0;
        bool operator==(const Config&) const = default;
    };
    struct CaptureStalls {
        int count = 0;
        int longestMs = 0;
    };

    // What a pipeline tells its owner, given at construction; an empty call
    // is not made.
    struct Observer {
        // Every encoded frame, from the encoder's thread.
        std::function<void(EncodedFrame)> frame;
        // The system stopped the capture; the argument says why.
        std::function<void(const std::string&)> captureStopped;
        // The frame rate the encoder keeps, when it is below the asked one:
        // the pipeline then sends at that rate, evenly, instead of skipping
        // frames (down to a lowest rate; an encoder too slow even for that
        // one skips, and this is the rate that comes out); none once it
        // keeps the asked rate again. Told on each change, from the
        // encoder's thread.
        std::function<void(std::optional<int> fps)> rateLimit;
    };

    virtual ~VideoPipeline() = default;

    // Starts capture and the encoder; why not when either cannot start.
    virtual common::Status start() = 0;
    virtual void stop() = 0;
    virtual void requestKeyframe() = 0;
    virtual void setShowsCursor(bool shows) = 0;
    virtual void setBitrate(int kbps) = 0;
    virtual void setKeyframeLimit(std::optional<int> bytes) = 0;
    // The asked frame rate; frames go at most at the encoder's rate limit.
    virtual void setFrameRate(int fps) = 0;
    // Moves capture to another display keeping the stream size; why not when
    // that display cannot be captured (capture stays where it was).
    virtual common::Status switchDisplay(std::uint32_t display) = 0;
    // Frames not encoded because the encoder was busy, since the last call.
    virtual int takeFramesSkipped() = 0;
    virtual CaptureStalls takeCaptureStalls() = 0;
    // Frames delivered without drawing, by kind, since the last call.
    virtual std::optional<std::string> takeOddFrames() = 0;

protected:
    explicit VideoPipeline(Observer observer) : observer_(std::move(observer)) {}
    const Observer& observer() const { return observer_; }

private:
    const Observer observer_;
};

// Capture of the computer's sound into Opus packets.
class AudioPipeline {
public:
    // What a pipeline tells its owner, given at construction; an empty call
    // is not made.
    struct Observer {
        // Every Opus packet.
        std::function<void(const common::Bytes&)> packet;
    };

    virtual ~AudioPipeline() = default;
    // Starts capturing through the capture of that display's content; why not
    // when capture cannot start.
    virtual common::Status start(std::uint32_t displayID) = 0;
    virtual void stop() = 0;

protected:
    explicit AudioPipeline(Observer observer) : observer_(std::move(observer)) {}
    const Observer& observer() const { return observer_; }

private:
    const Observer observer_;
};

// How a session gets its pipelines. A video pipeline's frames take their
// buffers from `frameBuffers` (the engine's video frame buffers, which the
// session hands on); it sizes them for its stream at its start.
struct MediaPipelines {
    std::function<std::unique_ptr<VideoPipeline>(const VideoPipeline::Config&,
                                                 std::shared_ptr<common::BufferPool> frameBuffers,
                                                 VideoPipeline::Observer)>
        video;
    // Samples per channel per packet, Opus bit rate in bit/s.
    std::function<std::unique_ptr<AudioPipeline>(int frameSamples, int bitrate, AudioPipeline::Observer)> audio;

    // What this build has: no screen capture (the stream runs without a
    // picture: start succeeds, no frame ever comes) and no sound capture
    // (start gives an unsupported status, so the session goes on without
    // sound).
    static MediaPipelines withoutCapture();
};

}  // namespace tolvane
