#pragma once
// One Opus encoder at a constant bit rate: each call turns one frame of
// interleaved 32-bit float samples into one Opus packet.

#include <memory>
#include <optional>
#include <span>

#include "common/Bytes.h"

namespace tolvane {

class OpusEncoder {
public:
    // Throws HostError::audioEncoderFailed: "could not create the Opus
    // encoder" when the format or frame length is not one Opus has, "the
    // Opus encoder refused <kbps> kbps CBR" when the bit rate or constant
    // bit rate is refused; the status is the library's error code.
    OpusEncoder(int sampleRate, int channels, int frameSamples, int bitrate);
    ~OpusEncoder();
    OpusEncoder(const OpusEncoder&) = delete;
    OpusEncoder& operator=(const OpusEncoder&) = delete;

    int sampleRate() const { return sampleRate_; }
    int channels() const { return channels_; }
    int frameSamples() const { return frameSamples_; }
    // The largest packet the output buffer takes.
    int maxPacket() const { return maxPacket_; }

    // One frame of exactly channels × frameSamples interleaved samples → one
    // packet; none when the frame has another length or the encoder fails
    // (that frame is then lost).
    std::optional<common::Bytes> encode(std::span<const float> frame);

private:
    struct Impl;
    const int sampleRate_;
    const int channels_;
    const int frameSamples_;
    int maxPacket_ = 1500;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane
