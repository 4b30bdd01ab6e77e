/*
 * Wraps one libopus encoder and the two buffers it works with. The constructor rejects a frame
 * length Opus lacks, creates the encoder, fixes the bit rate and sizes the buffers, throwing
 * HostError if the library refuses a step. encode() then passes each frame through those same
 * buffers and returns a copy of the packet. Calls on one object share the codec state and both
 * buffers, so they must not overlap.
 */
#include "HostCore/Media/OpusEncoder.h"

#include <opus/opus.h>

#include <algorithm>
#include <vector>

#include "HostCore/Core/HostError.h"

namespace tolvane {

namespace {

// Frame lengths Opus encodes: 2.5, 5, 10, 20, 40 and 60 ms.
bool opusFrameLength(int sampleRate, int frameSamples) {
    for (int tenthsOfMs : {25, 50, 100, 200, 400, 600}) {
        // Cross-multiplied in 64 bits so that no division rounds: 240 samples at 48000 Hz give
        // 2,400,000 = 48000 × 50, which is 5 ms.
        if (static_cast<long long>(frameSamples) * 10000 == static_cast<long long>(sampleRate) * tenthsOfMs)
            return true;
    }
    return false;
}

}  // namespace

struct OpusEncoder::Impl {
    ::OpusEncoder* encoder = nullptr;
    std::vector<float> frame;
    std::vector<unsigned char> packet;
    ~Impl() {
        if (encoder) opus_encoder_destroy(encoder);
    }
};

OpusEncoder::OpusEncoder(int sampleRate, int channels, int frameSamples, int bitrate)
    : sampleRate_(sampleRate), channels_(channels), frameSamples_(frameSamples), impl_(std::make_unique<Impl>()) {
    int status = OPUS_OK;
    if (!opusFrameLength(sampleRate, frameSamples)) {
        status = OPUS_BAD_ARG;
    } else {
        impl_->encoder = opus_encoder_create(sampleRate, channels, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &status);
        if (!impl_->encoder && status == OPUS_OK) status = OPUS_ALLOC_FAIL;
    }
    if (status != OPUS_OK || !impl_->encoder) {
        throw HostError::audioEncoderFailed("could not create the Opus encoder", status);
    }
    int refused = opus_encoder_ctl(impl_->encoder, OPUS_SET_BITRATE(bitrate));
    const int cbr = opus_encoder_ctl(impl_->encoder, OPUS_SET_VBR(0));
    // The first refusal is the one reported; the CBR status counts only when the bit rate was
    // accepted.
    if (refused == OPUS_OK) refused = cbr;
    if (refused != OPUS_OK) {
        throw HostError::audioEncoderFailed("the Opus encoder refused " + std::to_string(bitrate / 1000) + " kbps CBR",
                                            refused);
    }
    // One frame of up to 20 ms fits in 1275 bytes; longer frames are sent as
    // several in one packet.
    maxPacket_ = std::max(1500, 1275 * std::max(1, frameSamples / (sampleRate / 50)) + 7);
    impl_->frame.resize(static_cast<std::size_t>(channels) * static_cast<std::size_t>(frameSamples));
    // At 48 kHz a 60 ms frame has 2880 / 960 = 3 parts, so 1275 × 3 + 7 = 3832 bytes; up to 20 ms
    // the 1500 floor applies.
    impl_->packet.resize(static_cast<std::size_t>(maxPacket_));
}

OpusEncoder::~OpusEncoder() = default;

std::optional<common::Bytes> OpusEncoder::encode(std::span<const float> frame) {
    // The library gets a bare pointer and a count per channel, so a shorter span would make it
    // read past the samples.
    if (frame.size() != impl_->frame.size()) return std::nullopt;
    std::copy(frame.begin(), frame.end(), impl_->frame.begin());
    const opus_int32 n = opus_encode_float(impl_->encoder, impl_->frame.data(), frameSamples_, impl_->packet.data(),
                                           static_cast<opus_int32>(impl_->packet.size()));
    if (n <= 0) return std::nullopt;
    return common::Bytes(impl_->packet.begin(), impl_->packet.begin() + n);
}

}  // namespace tolvane
