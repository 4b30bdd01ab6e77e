#pragma once
// The computer's sound as Opus packets: the platform's system-audio capture
// delivers float samples on the sequence "audio.capture" (on the global
// pool, or on the capture's own thread while the sequence is idle: see
// TaskRunner::runHereOrPost), where they are interleaved to stereo, cut into frames of
// `frameSamples` samples per channel and encoded at a constant bit rate; each
// packet goes to the observer on that same sequence.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "HostCore/Media/VideoPipeline.h"
#include "Platform/DisplayConfiguration.h"
#include "Platform/SystemAudioCapture.h"
#include "common/SequenceChecker.h"

namespace common {
class Sequence;
}

namespace tolvane {

class OpusEncoder;

class SystemAudioPipeline final : public AudioPipeline {
public:
    static constexpr int sampleRate = 48000;
    static constexpr int channels = 2;

    // Nothing runs until start(). `displays` (optional) lists the displays
    // the sound can be captured through.
    SystemAudioPipeline(int frameSamples, int bitrate, Observer observer,
                        std::shared_ptr<platform::SystemAudioCapture> capture,
                        std::shared_ptr<platform::DisplayConfiguration> displays = nullptr);
    ~SystemAudioPipeline() override;
    SystemAudioPipeline(const SystemAudioPipeline&) = delete;
    SystemAudioPipeline& operator=(const SystemAudioPipeline&) = delete;

    // Makes the encoder, then starts capture through `displayID` (or the
    // first active display when that one is not active). Why not: the
    // status of HostError::audioEncoderFailed (no capture is started then),
    // of HostError::noDisplayForAudio when no display is active, or the
    // platform's when capture cannot start. A second start while capturing
    // starts over.
    common::Status start(std::uint32_t displayID) override;
    // Stops capture, then drops the encoder on the sequence: when it returns no
    // frame is being encoded and no packet comes any more. Idempotent.
    void stop() override;

    int frameSamples() const { return frameSamples_; }
    int bitrate() const { return bitrate_; }

    // A delivery as interleaved samples for `channels` channels (see
    // SystemAudioCapture::Delivery): an interleaved buffer is taken as it
    // is, a mono buffer is copied into every channel, one buffer per channel
    // is interleaved (a buffer without data leaves its channel silent); none
    // when the delivery could not be read.
    static std::optional<std::vector<float>> interleavedFloats(const platform::SystemAudioCapture::Delivery& delivery,
                                                               int channels);

    // The session's way to make pipelines over this capture.
    static std::function<std::unique_ptr<AudioPipeline>(int frameSamples, int bitrate, Observer)> factory(
        std::shared_ptr<platform::SystemAudioCapture> capture,
        std::shared_ptr<platform::DisplayConfiguration> displays);

private:
    void take(const platform::SystemAudioCapture::Delivery& delivery);
    void ended(const std::string& reason);

    const int frameSamples_;
    const int bitrate_;
    const std::shared_ptr<platform::SystemAudioCapture> capture_;
    const std::shared_ptr<platform::DisplayConfiguration> displays_;
    // The running capture, under its lock: stop() may be called by a packet
    // handler on the sequence while the owner calls it too.
    std::mutex streamLock_;
    std::unique_ptr<platform::SystemAudioCapture::Stream> stream_;
    // On the sequence only.
    std::shared_ptr<OpusEncoder> encoder_;
    std::vector<float> pending_;
    common::SequenceChecker onQueue_{common::SequenceChecker::detached};
    // Last: destroyed first; stop() has waited for what was posted.
    std::unique_ptr<common::Sequence> queue_;
};

}  // namespace tolvane
