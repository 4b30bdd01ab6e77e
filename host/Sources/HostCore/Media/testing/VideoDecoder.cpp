/*
 * Feeds one encoded frame at a time through the client's reader and then libavcodec, and hands out
 * the resulting pictures. The constructor sets up the codec context, frame and packet that
 * decode() reuses on each call. The reader also keeps its state between calls, so frames must
 * arrive in stream order.
 */
#include "HostCore/Media/testing/VideoDecoder.h"

#include <algorithm>

#include "HostCore/Media/testing/ClientFrameReader.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace tolvane::testing {

struct VideoDecoder::Impl {
    explicit Impl(VideoCodec codec) : reader(codec) {}
    ClientFrameReader reader;
    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    ~Impl() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&context);
    }
};

VideoDecoder::VideoDecoder(VideoCodec codec) : impl_(std::make_unique<Impl>(codec)) {
    const AVCodec* c = avcodec_find_decoder(codec == VideoCodec::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    impl_->context = avcodec_alloc_context3(c);
    // With one thread, no frame threading holds pictures back for later calls.
    impl_->context->thread_count = 1;
    // Makes the decoder refuse damaged input with an error instead of carrying on, so that it
    // shows in errors_.
    impl_->context->err_recognition = AV_EF_EXPLODE;
    avcodec_open2(impl_->context, c, nullptr);
    impl_->frame = av_frame_alloc();
    impl_->packet = av_packet_alloc();
}

VideoDecoder::~VideoDecoder() = default;

int VideoDecoder::decode(common::ByteView frame, const std::function<void(const DecodedPicture&)>& onPicture) {
    const ClientFrameReader::Frame read = impl_->reader.read(frame);
    keyframes_ += read.keyframe ? 1 : 0;
    removed_ += read.removedParameterSets;
    if (read.unkeptReferences > 0) ++errors_;
    const common::Bytes& unit = read.decoderInput;
    // Nothing left for the decoder (an empty packet would end its stream).
    if (unit.empty()) return 0;
    // Allocates the zeroed padding libavcodec needs behind the data; a pointer to the unit's own
    // bytes would lack it.
    if (av_new_packet(impl_->packet, static_cast<int>(unit.size())) < 0) {
        ++errors_;
        return 0;
    }
    std::copy(unit.begin(), unit.end(), impl_->packet->data);
    if (avcodec_send_packet(impl_->context, impl_->packet) < 0) ++errors_;
    av_packet_unref(impl_->packet);
    int pictures = 0;
    while (avcodec_receive_frame(impl_->context, impl_->frame) == 0) {
        if (impl_->frame->decode_error_flags != 0) ++errors_;
        ++pictures;
        if (onPicture) {
            // The planes point into the decoder's frame, so they are valid only until onPicture
            // returns.
            DecodedPicture p;
            p.width = impl_->frame->width;
            p.height = impl_->frame->height;
            for (int i = 0; i < 3; ++i) {
                p.planes[i] = impl_->frame->data[i];
                p.strides[i] = impl_->frame->linesize[i];
            }
            onPicture(p);
        }
        av_frame_unref(impl_->frame);
    }
    return pictures;
}

}  // namespace tolvane::testing
