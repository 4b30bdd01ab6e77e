/*
 * Turns captured sound into Opus packets on one sequence. start() posts a new encoder to that
 * sequence and then starts the capture, whose deliveries reach take(): it collects samples until a
 * frame is full, encodes it and hands the packet to the observer. The encoder and the collected
 * samples are touched on the sequence only, and a missing encoder tells the callbacks that the
 * pipeline has stopped. The stream has a lock instead, because stop() may come from the owner or
 * from inside the observer.
 */
#include "HostCore/Media/AudioPipeline.h"

#include <algorithm>
#include <utility>

#include "HostCore/Core/HostError.h"
#include "HostCore/Media/OpusEncoder.h"
#include "common/Log.h"
#include "common/TaskRunner.h"
#include "common/ThreadPool.h"

namespace tolvane {

using Delivery = platform::SystemAudioCapture::Delivery;

SystemAudioPipeline::SystemAudioPipeline(int frameSamples, int bitrate, Observer observer,
                                         std::shared_ptr<platform::SystemAudioCapture> capture,
                                         std::shared_ptr<platform::DisplayConfiguration> displays)
    : AudioPipeline(std::move(observer)),
      frameSamples_(frameSamples),
      bitrate_(bitrate),
      capture_(std::move(capture)),
      displays_(std::move(displays)),
      queue_(std::make_unique<common::Sequence>("audio.capture", common::globalPool())) {}

SystemAudioPipeline::~SystemAudioPipeline() {
    stop();
}

common::Status SystemAudioPipeline::start(std::uint32_t displayID) {
    stop();
    // The encoder.
    // An encoder that cannot be made throws from its constructor.
    std::unique_ptr<OpusEncoder> encoder;
    try {
        encoder = std::make_unique<OpusEncoder>(sampleRate, channels, frameSamples_, bitrate_);
    } catch (const HostError& error) {
        return error.asStatus();
    }
    // Posted before the capture starts, so that the encoder is queued ahead of the first delivery.
    // The shared pointer keeps the lambda copyable, which a unique one would not. Clearing
    // pending_ keeps samples of an earlier run out of the first frame.
    queue_->post([this, encoder = std::shared_ptr<OpusEncoder>(std::move(encoder))]() mutable {
        encoder_ = std::move(encoder);
        pending_.clear();
    });
    // The display to capture through.
    std::uint32_t display = displayID;
    if (displays_) {
        const auto active = displays_->activeDisplays();
        if (active.empty()) return HostError::noDisplayForAudio().asStatus();
        // An inactive display is replaced by the first active one. Without a display list the
        // given ID is used unchecked.
        if (std::find(active.begin(), active.end(), displayID) == active.end()) display = active.front();
    }
    if (!capture_) return common::Status::unavailable("there is no sound capture on this computer");
    // The capture.
    platform::SystemAudioCapture::Request request;
    request.displayID = display;
    request.sampleRate = sampleRate;
    request.channels = channels;
    request.excludesOwnProcess = true;
    auto stream = capture_->start(
        request, *queue_, [this](const Delivery& delivery) { take(delivery); },
        [this](const std::string& reason) { ended(reason); });
    if (!stream.ok()) return stream.status();
    {
        std::lock_guard guard(streamLock_);
        stream_ = std::move(stream).value();
    }
    // Say what it captures.
    Log::info("audio", "capturing system audio, Opus " + std::to_string(frameSamples_ * 1000 / sampleRate) +
                           " ms frames at " + std::to_string(bitrate_ / 1000) + " kbps");
    return {};
}

void SystemAudioPipeline::stop() {
    std::unique_ptr<platform::SystemAudioCapture::Stream> stream;
    {
        std::lock_guard guard(streamLock_);
        // Of two callers at once only one gets the stream, so it is stopped once. The stop itself
        // runs outside the lock, where a packet handler calling stop() meanwhile can still take
        // it.
        stream = std::exchange(stream_, nullptr);
    }
    // Deliveries already posted find no encoder; once this returns none runs.
    auto drop = [this] {
        encoder_.reset();
        pending_.clear();
        pending_.shrink_to_fit();
    };
    // On the sequence, waiting for posted work would wait for the very task that is running, so
    // this branch returns without waiting.
    if (queue_->runsTasksInCurrentSequence()) {
        // From the packet observer, perhaps on the capture's own thread (it
        // runs deliveries there while the sequence is idle), which cannot
        // stop itself: the capture stops on the pool, and without an
        // encoder nothing more is encoded meanwhile.
        drop();
        if (stream) {
            // The task owns the stream and captures nothing of the pipeline.
            common::globalPool().async(
                [stream = std::shared_ptr<platform::SystemAudioCapture::Stream>(std::move(stream))] { stream->stop(); });
        }
        return;
    }
    // The order matters: the capture stops first, then the drop is queued behind deliveries
    // already posted, and the wait lasts until it has run.
    if (stream) stream->stop();
    queue_->post(drop);
    common::waitForPosted(*queue_);
}

void SystemAudioPipeline::take(const Delivery& delivery) {
    TOLVANE_CHECK_SEQUENCE(onQueue_);
    if (!encoder_) return;
    auto samples = interleavedFloats(delivery, channels);
    if (!samples) return;
    pending_.insert(pending_.end(), samples->begin(), samples->end());
    // Counted in floats over both channels: 240 samples per channel make a frame of 480.
    const std::size_t frame = static_cast<std::size_t>(channels) * static_cast<std::size_t>(frameSamples_);
    std::size_t position = 0;
    // Whole frames are encoded and the rest waits for the next delivery. With frames of 480
    // floats, a delivery of 512 samples per channel brings 1024: two packets, and 64 floats stay.
    while (pending_.size() - position >= frame) {
        auto packet = encoder_->encode(std::span<const float>(pending_.data() + position, frame));
        position += frame;
        // Without a packet nothing is sent, but the frame's samples are used up all the same.
        if (packet && observer().packet) observer().packet(*packet);
        // The observer may have stopped the pipeline.
        if (!encoder_) return;
    }
    // Reached only while the encoder is there: stop() called by the observer empties pending_, and
    // position would then lie past its end. Erasing once after the loop moves the remainder a
    // single time.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(position));
}

void SystemAudioPipeline::ended(const std::string& reason) {
    // After stop() nothing is captured on purpose.
    if (!encoder_) return;
    Log::error("audio", "capture stopped: " + reason);
}

std::optional<std::vector<float>> SystemAudioPipeline::interleavedFloats(const Delivery& delivery, int channels) {
    if (!delivery.readable || delivery.buffers.empty() || channels <= 0) return std::nullopt;
    const std::size_t n = delivery.frames;
    const std::size_t ch = static_cast<std::size_t>(channels);
    // Starts out silent, so a short or empty buffer leaves zeros where it has no samples.
    std::vector<float> out(ch * n, 0.0f);
    if (delivery.buffers.size() < ch) {
        const auto& buffer = delivery.buffers.front();
        // The size of the first buffer decides its layout. For 2 channels and 480 frames, 960
        // floats or more are taken as interleaved; fewer are taken as mono, and at most 480 of
        // them are copied into both channels.
        if (buffer.size() >= ch * n) {
            std::copy_n(buffer.begin(), ch * n, out.begin());
        } else {
            const std::size_t samples = std::min(buffer.size(), n);
            for (std::size_t j = 0; j < samples; ++j)
                for (std::size_t c = 0; c < ch; ++c) out[j * ch + c] = buffer[j];
        }
        return out;
    }
    // One buffer per channel; buffers beyond the wanted channels are ignored.
    for (std::size_t c = 0; c < ch; ++c) {
        const auto& buffer = delivery.buffers[c];
        const std::size_t samples = std::min(buffer.size(), n);
        for (std::size_t j = 0; j < samples; ++j) out[j * ch + c] = buffer[j];
    }
    return out;
}

std::function<std::unique_ptr<AudioPipeline>(int, int, AudioPipeline::Observer)> SystemAudioPipeline::factory(
    std::shared_ptr<platform::SystemAudioCapture> capture, std::shared_ptr<platform::DisplayConfiguration> displays) {
    return [capture = std::move(capture), displays = std::move(displays)](
               int frameSamples, int bitrate, Observer observer) -> std::unique_ptr<AudioPipeline> {
        // The capture and the displays are copied, not moved, because the function may be called
        // again and its pipelines share them.
        return std::make_unique<SystemAudioPipeline>(frameSamples, bitrate, std::move(observer), capture, displays);
    };
}

}  // namespace tolvane
