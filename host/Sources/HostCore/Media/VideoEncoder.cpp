#include "HostCore/Media/VideoEncoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "HostCore/Core/HostError.h"

namespace tolvane {

namespace {

struct CodecContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsDeleter {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

using ContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

// NAL unit types of the parameter sets.
bool isParameterSet(VideoCodec codec, const std::uint8_t* unit) {
    if (codec == VideoCodec::hevc) {
        const int type = (unit[0] >> 1) & 0x3f;
        return type == 32 || type == 33 || type == 34;  // VPS, SPS, PPS
    }
    const int type = unit[0] & 0x1f;
    return type == 7 || type == 8;  // SPS, PPS
}

// Splits an Annex B packet into its units (start codes of 3 or 4 bytes).
std::vector<std::pair<const std::uint8_t*, std::size_t>> units(const std::uint8_t* p, std::size_t n) {
    std::vector<std::pair<const std::uint8_t*, std::size_t>> out;
    auto startAt = [&](std::size_t i) -> std::size_t {  // length of the start code at i, or 0
        if (i + 3 <= n && p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return 3;
        if (i + 4 <= n && p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 0 && p[i + 3] == 1) return 4;
        return 0;
    };
    std::size_t i = 0;
    std::size_t begin = std::string::npos;
    while (i < n) {
        const std::size_t sc = startAt(i);
        if (sc) {
            if (begin != std::string::npos && i > begin) out.emplace_back(p + begin, i - begin);
            i += sc;
            begin = i;
        } else {
            ++i;
        }
    }
    if (begin != std::string::npos && n > begin) out.emplace_back(p + begin, n - begin);
    // Trailing zero bytes belong to the next start code, not to the unit.
    for (auto& [unit, size] : out)
        while (size > 1 && unit[size - 1] == 0) --size;
    return out;
}

// The encoder's Annex B packet as the compressed sample the conversion
// expects (each unit behind its 4-byte length, parameter sets in the format).
AnnexB::Converted convertPacket(const AVPacket& packet, VideoCodec codec) {
    VideoFormatDescription format;
    format.codec = codec;
    common::Bytes sample;
    sample.reserve(std::size_t(packet.size) + 64);
    for (const auto& [unit, size] : units(packet.data, std::size_t(packet.size))) {
        if (size == 0) continue;
        if (isParameterSet(codec, unit)) {
            format.parameterSets.emplace_back(common::Bytes(unit, unit + size));
            continue;
        }
        const auto length = static_cast<std::uint32_t>(size);
        const std::uint8_t be[4] = {std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8),
                                    std::uint8_t(length)};
        sample.insert(sample.end(), be, be + 4);
        sample.insert(sample.end(), unit, unit + size);
    }
    CompressedSample compressed;
    compressed.data = common::ByteView(sample.data(), sample.size());
    compressed.notSync = (packet.flags & AV_PKT_FLAG_KEY) == 0;
    compressed.format = &format;
    auto converted = AnnexB::convert(compressed, codec);
    return converted ? std::move(*converted) : AnnexB::Converted{};
}

AVColorSpace matrixOf(int cscMode) {
    switch (cscMode >> 1) {
        case 1: return AVCOL_SPC_BT709;
        case 2: return AVCOL_SPC_BT2020_NCL;
        default: return AVCOL_SPC_SMPTE170M;
    }
}

int swsMatrixOf(int cscMode) {
    switch (cscMode >> 1) {
        case 1: return SWS_CS_ITU709;
        case 2: return SWS_CS_BT2020;
        default: return SWS_CS_ITU601;
    }
}

class FFmpegVideoEncoder final : public VideoEncoder {
public:
    explicit FFmpegVideoEncoder(const Settings& settings) : settings_(settings), limitSeconds_(1.0 / std::max(settings.fps, 1)) {
        const std::int32_t status = open();
        if (status != 0) throw HostError::encoderFailed(status);
    }
    ~FFmpegVideoEncoder() override { invalidate(); }

    Output encode(const platform::CapturedImage& image, double t, bool forceKeyframe) override {
        std::lock_guard guard(mutex_);
        if (!context_) return {invalidSession, std::nullopt};
        if (reopen_) {
            reopen_ = false;
            const std::int32_t status = open();
            if (status != 0) return {status, std::nullopt};
            forceKeyframe = true;
        } else if (x264_) {
            applyRateControl();  // libx264 takes these up at the next frame
        }

        AVFrame* frame = frame_.get();
        if (const std::int32_t status = fill(image); status != 0) return {status, std::nullopt};
        std::int64_t pts = static_cast<std::int64_t>(std::floor(t * 90000.0));
        if (lastPts_ && pts <= *lastPts_) pts = *lastPts_ + 1;
        lastPts_ = pts;
        frame->pts = pts;
        frame->pict_type = forceKeyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        frame->key_frame = forceKeyframe ? 1 : 0;

        int rc = avcodec_send_frame(context_.get(), frame);
        if (rc == AVERROR_EOF) return {invalidSession, std::nullopt};
        if (rc < 0) return {rc, std::nullopt};

        Output out;
        // A real-time encoder without look-ahead hands back one packet per
        // image; take whatever is ready.
        while (true) {
            rc = avcodec_receive_packet(context_.get(), packet_.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
            if (rc < 0) return {rc, std::nullopt};
            auto converted = convertPacket(*packet_, settings_.codec);
            av_packet_unref(packet_.get());
            if (!out.frame) {
                out.frame = std::move(converted);
            } else {
                out.frame->data.insert(out.frame->data.end(), converted.data.begin(), converted.data.end());
                out.frame->isKeyframe = out.frame->isKeyframe || converted.isKeyframe;
            }
        }
        return out;
    }

    std::int32_t setBitrate(int kbps) override {
        std::lock_guard guard(mutex_);
        settings_.bitrateKbps = std::max(kbps, 1);
        return changeRateControl();
    }

    std::int32_t setExpectedFrameRate(int fps) override {
        // Rate control follows the timestamps; the value only informs it.
        std::lock_guard guard(mutex_);
        if (!context_) return invalidSession;
        if (fps > 0) context_->framerate = AVRational{fps, 1};
        return 0;
    }

    std::int32_t setDataRateLimit(std::optional<int> bytes, double seconds) override {
        std::lock_guard guard(mutex_);
        if (bytes && *bytes <= 0) return AVERROR(EINVAL);
        limitBytes_ = bytes;
        limitSeconds_ = seconds > 0 ? seconds : 1.0 / std::max(settings_.fps, 1);
        return changeRateControl();
    }

    void invalidate() override {
        std::lock_guard guard(mutex_);
        if (context_) {
            avcodec_send_frame(context_.get(), nullptr);
            while (avcodec_receive_packet(context_.get(), packet_.get()) >= 0) av_packet_unref(packet_.get());
        }
        context_.reset();
        frame_.reset();
        packet_.reset();
        scaler_.reset();
    }

private:
    // The average rate and the rate-control buffer: one frame interval of
    // the average rate, or the cap when one is set.
    void rateControl(std::int64_t& bitRate, std::int64_t& maxRate, int& bufferBits) const {
        bitRate = std::int64_t(settings_.bitrateKbps) * 1000;
        if (limitBytes_) {
            bufferBits = static_cast<int>(std::min<std::int64_t>(std::int64_t(*limitBytes_) * 8, INT32_MAX));
            maxRate = static_cast<std::int64_t>(double(bufferBits) / limitSeconds_);
            bitRate = std::min(bitRate, maxRate);
        } else {
            maxRate = bitRate;
            bufferBits = static_cast<int>(std::min<std::int64_t>(bitRate / std::max(settings_.fps, 1), INT32_MAX));
        }
    }

    void applyRateControl() {
        std::int64_t bitRate, maxRate;
        int bufferBits;
        rateControl(bitRate, maxRate, bufferBits);
        context_->bit_rate = bitRate;
        context_->rc_max_rate = maxRate;
        context_->rc_buffer_size = bufferBits;
    }

    std::int32_t changeRateControl() {
        if (!context_) return invalidSession;
        // libx264 changes its rate control between frames; other encoders
        // are opened again before the next image (which becomes a keyframe).
        if (!x264_) reopen_ = true;
        return 0;
    }

    std::int32_t open() {
        static std::once_flag quiet;
        std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
        context_.reset();
        frame_.reset();
        scaler_.reset();
        lastPts_.reset();
        const bool hevc = settings_.codec == VideoCodec::hevc;
        const AVCodec* codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
        if (!codec) codec = avcodec_find_encoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
        if (!codec) return AVERROR_ENCODER_NOT_FOUND;
        x264_ = std::strcmp(codec->name, "libx264") == 0;

        ContextPtr c(avcodec_alloc_context3(codec));
        if (!c) return AVERROR(ENOMEM);
        c->width = settings_.width;
        c->height = settings_.height;
        c->time_base = AVRational{1, 90000};
        c->framerate = AVRational{std::max(settings_.fps, 1), 1};
        c->gop_size = std::max(settings_.fps, 1) * 300;
        c->max_b_frames = 0;
        c->flags |= AV_CODEC_FLAG_LOW_DELAY;
        c->thread_count = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
        c->color_primaries = AVCOL_PRI_BT709;
        c->color_trc = AVCOL_TRC_BT709;
        c->colorspace = matrixOf(settings_.cscMode);
        c->color_range = (settings_.cscMode & 1) ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
        c->pix_fmt = AV_PIX_FMT_YUV420P;
        if (codec->pix_fmts)
            for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f)
                if (*f == AV_PIX_FMT_NV12) c->pix_fmt = AV_PIX_FMT_NV12;
        c->profile = hevc ? FF_PROFILE_HEVC_MAIN : FF_PROFILE_H264_HIGH;
        context_ = std::move(c);
        applyRateControl();

        AVDictionary* options = nullptr;
        av_dict_set(&options, "preset", "ultrafast", 0);
        av_dict_set(&options, "tune", "zerolatency", 0);
        av_dict_set(&options, "forced-idr", "1", 0);
        if (hevc) av_dict_set(&options, "x265-params", "log-level=error:repeat-headers=1:bframes=0:frame-threads=1:rc-lookahead=0", 0);
        const int rc = avcodec_open2(context_.get(), codec, &options);
        av_dict_free(&options);
        if (rc < 0) {
            context_.reset();
            return rc;
        }

        frame_.reset(av_frame_alloc());
        packet_.reset(av_packet_alloc());
        if (!frame_ || !packet_) return AVERROR(ENOMEM);
        frame_->format = context_->pix_fmt;
        frame_->width = context_->width;
        frame_->height = context_->height;
        frame_->color_range = context_->color_range;
        frame_->colorspace = context_->colorspace;
        if (av_frame_get_buffer(frame_.get(), 0) < 0) return AVERROR(ENOMEM);
        return 0;
    }

    // Copies (or converts) the image into the encoder's frame.
    std::int32_t fill(const platform::CapturedImage& image) {
        AVFrame* frame = frame_.get();
        if (av_frame_make_writable(frame) < 0) return AVERROR(ENOMEM);
        const bool direct = image.format == platform::CapturePixelFormat::nv12 && frame->format == AV_PIX_FMT_NV12 &&
                            image.width == frame->width && image.height == frame->height && image.planes.size() >= 2;
        if (direct) {
            av_image_copy_plane(frame->data[0], frame->linesize[0], image.planes[0].bytes.data(), image.planes[0].stride,
                                image.width, image.height);
            av_image_copy_plane(frame->data[1], frame->linesize[1], image.planes[1].bytes.data(), image.planes[1].stride,
                                image.width, image.height / 2);
            return 0;
        }
        const AVPixelFormat source =
            image.format == platform::CapturePixelFormat::bgra ? AV_PIX_FMT_BGRA : AV_PIX_FMT_NV12;
        const std::size_t needed = image.format == platform::CapturePixelFormat::bgra ? 1 : 2;
        if (image.width <= 0 || image.height <= 0 || image.planes.size() < needed) return AVERROR(EINVAL);
        scaler_.reset(sws_getCachedContext(scaler_.release(), image.width, image.height, source, frame->width,
                                           frame->height, AVPixelFormat(frame->format), SWS_BILINEAR, nullptr, nullptr,
                                           nullptr));
        if (!scaler_) return AVERROR(EINVAL);
        const int* coefficients = sws_getCoefficients(swsMatrixOf(settings_.cscMode));
        const int srcRange = image.format == platform::CapturePixelFormat::bgra ? 1 : (image.fullRange ? 1 : 0);
        const int dstRange = (settings_.cscMode & 1) ? 1 : 0;
        sws_setColorspaceDetails(scaler_.get(), coefficients, srcRange, coefficients, dstRange, 0, 1 << 16, 1 << 16);
        const std::uint8_t* src[4] = {nullptr, nullptr, nullptr, nullptr};
        int strides[4] = {0, 0, 0, 0};
        for (std::size_t i = 0; i < needed; ++i) {
            src[i] = image.planes[i].bytes.data();
            strides[i] = image.planes[i].stride;
        }
        sws_scale(scaler_.get(), src, strides, 0, image.height, frame->data, frame->linesize);
        return 0;
    }

    std::mutex mutex_;
    Settings settings_;
    std::optional<int> limitBytes_;
    double limitSeconds_;
    bool x264_ = false;
    bool reopen_ = false;
    std::optional<std::int64_t> lastPts_;
    ContextPtr context_;
    FramePtr frame_;
    PacketPtr packet_;
    std::unique_ptr<SwsContext, SwsDeleter> scaler_;
};

}  // namespace

VideoEncoderFactory ffmpegVideoEncoders() {
    return [](const VideoEncoder::Settings& settings) -> std::unique_ptr<VideoEncoder> {
        return std::make_unique<FFmpegVideoEncoder>(settings);
    };
}

}  // namespace tolvane
