#include "HostCore/Media/VideoEncoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "HostCore/Core/HostError.h"
#include "common/Log.h"
#include "common/Thread.h"
#include "common/ThreadPool.h"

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
// `scratch` holds the length-prefixed sample between frames; the result's
// buffer comes from `frameBuffers`.
AnnexB::Converted convertPacket(const AVPacket& packet, VideoCodec codec, common::Bytes& scratch,
                                common::BufferPool& frameBuffers) {
    VideoFormatDescription format;
    format.codec = codec;
    common::Bytes& sample = scratch;
    sample.clear();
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
    std::size_t setBytes = 0;
    for (const auto& set : format.parameterSets) setBytes += 4 + set->size();
    auto converted = AnnexB::convert(compressed, codec, frameBuffers.take(sample.size() + setBytes));
    return converted ? std::move(*converted) : AnnexB::Converted{};
}

AVColorSpace avMatrixOf(int cscMode) {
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

// The rate-control values of one encoder: the average rate and the buffer,
// one frame interval of the average rate, or the cap when one is set.
struct RateControl {
    std::int64_t bitRate = 0, maxRate = 0;
    int bufferBits = 0;

    static RateControl of(const VideoEncoder::Settings& settings, std::optional<int> limitBytes, double limitSeconds) {
        RateControl r;
        r.bitRate = std::int64_t(settings.bitrateKbps) * 1000;
        if (limitBytes) {
            r.bufferBits = static_cast<int>(std::min<std::int64_t>(std::int64_t(*limitBytes) * 8, INT32_MAX));
            r.maxRate = static_cast<std::int64_t>(double(r.bufferBits) / limitSeconds);
            r.bitRate = std::min(r.bitRate, r.maxRate);
        } else {
            r.maxRate = r.bitRate;
            r.bufferBits =
                static_cast<int>(std::min<std::int64_t>(r.bitRate / std::max(settings.fps, 1), INT32_MAX));
        }
        return r;
    }
    void applyTo(AVCodecContext& c) const {
        c.bit_rate = bitRate;
        c.rc_max_rate = maxRate;
        c.rc_buffer_size = bufferBits;
    }
};

// One opened libavcodec encoder with its frame and packet.
struct Codec {
    ContextPtr context;
    FramePtr frame;
    PacketPtr packet;
    bool x264 = false;
    int threads = 1;  // working on one frame: x264's slices or x265's pool
    EncoderPreset preset = EncoderPreset::ultrafast;  // the one it was opened with
    // Images in the frame's format are lent to the encoder as they are
    // (libx264 and libx265 copy a picture into their own frames inside the
    // call that takes it), through `lent`; `returned` counts the planes the
    // encoder has let go of.
    bool lends = false;
    FramePtr lent;
    int returned = 0;
    std::unique_ptr<SwsContext, SwsDeleter> scaler;
    std::optional<std::int64_t> lastPts;
    // The length-prefixed form of the frame being converted, reused.
    common::Bytes sample;
};

// Threads for one frame: x265's wavefrontThreadsFor(), x264's
// sliceThreadsFor().
int threadsFor(const VideoEncoder::Settings& settings, bool x265) {
    const int cores = common::usableCores();
    if (x265) return wavefrontThreadsFor(settings.width, settings.height, cores);
    return sliceThreadsFor(settings.width, settings.height, cores);
}

std::int32_t openCodec(const VideoEncoder::Settings& settings, const RateControl& rate, std::unique_ptr<Codec>& out) {
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
    const bool hevc = settings.codec == VideoCodec::hevc;
    const AVCodec* codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
    if (!codec) codec = avcodec_find_encoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!codec) return AVERROR_ENCODER_NOT_FOUND;
    auto made = std::make_unique<Codec>();
    made->x264 = std::strcmp(codec->name, "libx264") == 0;
    const bool x265 = std::strcmp(codec->name, "libx265") == 0;
    // libavcodec takes at most 16 threads; x265's pool is given as many.
    const int threads = std::clamp(settings.threads > 0 ? settings.threads : threadsFor(settings, x265), 1, 16);
    made->threads = threads;
    made->preset = settings.preset;

    ContextPtr c(avcodec_alloc_context3(codec));
    if (!c) return AVERROR(ENOMEM);
    c->width = settings.width;
    c->height = settings.height;
    c->time_base = AVRational{1, 90000};
    c->framerate = AVRational{std::max(settings.fps, 1), 1};
    c->gop_size = std::max(settings.fps, 1) * 300;
    c->max_b_frames = 0;
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Threads that share one frame: frame threads would hand each access
    // unit back frames later.
    c->thread_count = threads;
    c->thread_type = FF_THREAD_SLICE;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
    c->colorspace = avMatrixOf(settings.cscMode);
    c->color_range = (settings.cscMode & 1) ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    if (codec->pix_fmts)
        for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f)
            if (*f == AV_PIX_FMT_NV12) c->pix_fmt = AV_PIX_FMT_NV12;
    c->profile = hevc ? FF_PROFILE_HEVC_MAIN : FF_PROFILE_H264_HIGH;
    rate.applyTo(*c);

    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", presetName(settings.preset), 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
    av_dict_set(&options, "forced-idr", "1", 0);
    if (made->x264) av_dict_set(&options, "profile", "high", 0);
    if (x265) {
        // Parameter sets with every keyframe, no information SEI, one frame
        // in flight (slices would hold a frame back too), the wavefront rows
        // on one pool of `threads`.
        const std::string params = "log-level=error:repeat-headers=1:info=0:aud=0:hash=0:bframes=0:rc-lookahead=0"
                                   ":frame-threads=1:wpp=1:pools=" + std::to_string(threads);
        av_dict_set(&options, "x265-params", params.c_str(), 0);
    }
    const int rc = avcodec_open2(c.get(), codec, &options);
    av_dict_free(&options);
    if (rc < 0) return rc;

    made->frame.reset(av_frame_alloc());
    made->packet.reset(av_packet_alloc());
    made->lent.reset(av_frame_alloc());
    made->lends = made->x264 || x265;
    if (!made->frame || !made->packet || !made->lent) return AVERROR(ENOMEM);
    made->frame->format = c->pix_fmt;
    made->frame->width = c->width;
    made->frame->height = c->height;
    made->frame->color_range = c->color_range;
    made->frame->colorspace = c->colorspace;
    if (av_frame_get_buffer(made->frame.get(), 0) < 0) return AVERROR(ENOMEM);
    made->context = std::move(c);
    out = std::move(made);
    return 0;
}

platform::CapturePixelFormat captureFormatOf(AVPixelFormat format) {
    return format == AV_PIX_FMT_NV12 ? platform::CapturePixelFormat::nv12 : platform::CapturePixelFormat::i420;
}

// Whether `image` is what the codec's frames hold, so that it can be lent.
bool lendable(const Codec& codec, const platform::CapturedImage& image, int cscMode) {
    const AVFrame& frame = *codec.frame;
    if (!codec.lends || image.width != frame.width || image.height != frame.height) return false;
    if (image.fullRange != ((cscMode & 1) != 0)) return false;
    const auto format = AVPixelFormat(frame.format);
    if ((format != AV_PIX_FMT_NV12 && format != AV_PIX_FMT_YUV420P) || image.format != captureFormatOf(format))
        return false;
    const std::size_t planes = format == AV_PIX_FMT_NV12 ? 2 : 3;
    if (image.planes.size() != planes) return false;
    for (std::size_t i = 0; i < planes; ++i) {
        const auto& plane = image.planes[i];
        const int rows = i == 0 ? image.height : image.height / 2;
        const int bytes = i == 0 || format == AV_PIX_FMT_NV12 ? image.width : image.width / 2;
        if (plane.stride < bytes || plane.bytes.size() < std::size_t(plane.stride) * std::size_t(rows)) return false;
    }
    return true;
}

void planeReturned(void* returned, std::uint8_t*) { ++*static_cast<int*>(returned); }

// The codec's `lent` frame over the planes of `image` (lendable), each
// plane a buffer that frees nothing and counts its return; none when a
// buffer cannot be made.
AVFrame* lend(Codec& codec, const platform::CapturedImage& image) {
    AVFrame* frame = codec.lent.get();
    av_frame_unref(frame);
    frame->format = codec.frame->format;
    frame->width = image.width;
    frame->height = image.height;
    frame->color_range = codec.frame->color_range;
    frame->colorspace = codec.frame->colorspace;
    codec.returned = 0;
    for (std::size_t i = 0; i < image.planes.size(); ++i) {
        auto& plane = const_cast<platform::CapturedImage::Plane&>(image.planes[i]);
        frame->data[i] = plane.bytes.data();
        frame->linesize[i] = plane.stride;
        frame->buf[i] = av_buffer_create(plane.bytes.data(), plane.bytes.size(), planeReturned, &codec.returned,
                                         AV_BUFFER_FLAG_READONLY);
        if (!frame->buf[i]) {
            av_frame_unref(frame);
            return nullptr;
        }
    }
    return frame;
}

// Copies (or converts) the image into the codec's frame.
std::int32_t fill(Codec& codec, const platform::CapturedImage& image, int cscMode) {
    AVFrame* frame = codec.frame.get();
    if (av_frame_make_writable(frame) < 0) return AVERROR(ENOMEM);
    const bool nv12 = image.format == platform::CapturePixelFormat::nv12 && image.planes.size() >= 2;
    const bool sameSize = image.width == frame->width && image.height == frame->height;
    if (nv12 && sameSize && frame->format == AV_PIX_FMT_NV12) {
        av_image_copy_plane(frame->data[0], frame->linesize[0], image.planes[0].bytes.data(), image.planes[0].stride,
                            image.width, image.height);
        av_image_copy_plane(frame->data[1], frame->linesize[1], image.planes[1].bytes.data(), image.planes[1].stride,
                            image.width, image.height / 2);
        return 0;
    }
    if (nv12 && sameSize && frame->format == AV_PIX_FMT_YUV420P && image.fullRange == ((cscMode & 1) != 0)) {
        // The same samples, chroma taken apart into two planes.
        av_image_copy_plane(frame->data[0], frame->linesize[0], image.planes[0].bytes.data(), image.planes[0].stride,
                            image.width, image.height);
        for (int y = 0; y < image.height / 2; ++y) {
            const std::uint8_t* in = image.planes[1].bytes.data() + std::size_t(y) * std::size_t(image.planes[1].stride);
            std::uint8_t* u = frame->data[1] + std::size_t(y) * std::size_t(frame->linesize[1]);
            std::uint8_t* v = frame->data[2] + std::size_t(y) * std::size_t(frame->linesize[2]);
            for (int x = 0; x < image.width / 2; ++x) {
                u[x] = in[2 * x];
                v[x] = in[2 * x + 1];
            }
        }
        return 0;
    }
    const AVPixelFormat source = image.format == platform::CapturePixelFormat::bgra   ? AV_PIX_FMT_BGRA
                                 : image.format == platform::CapturePixelFormat::i420 ? AV_PIX_FMT_YUV420P
                                                                                      : AV_PIX_FMT_NV12;
    const std::size_t needed = image.format == platform::CapturePixelFormat::bgra   ? 1
                               : image.format == platform::CapturePixelFormat::i420 ? 3
                                                                                    : 2;
    if (image.width <= 0 || image.height <= 0 || image.planes.size() < needed) return AVERROR(EINVAL);
    codec.scaler.reset(sws_getCachedContext(codec.scaler.release(), image.width, image.height, source, frame->width,
                                            frame->height, AVPixelFormat(frame->format), SWS_BILINEAR, nullptr,
                                            nullptr, nullptr));
    if (!codec.scaler) return AVERROR(EINVAL);
    const int* coefficients = sws_getCoefficients(swsMatrixOf(cscMode));
    const int srcRange = image.format == platform::CapturePixelFormat::bgra ? 1 : (image.fullRange ? 1 : 0);
    const int dstRange = (cscMode & 1) ? 1 : 0;
    sws_setColorspaceDetails(codec.scaler.get(), coefficients, srcRange, coefficients, dstRange, 0, 1 << 16, 1 << 16);
    const std::uint8_t* src[4] = {nullptr, nullptr, nullptr, nullptr};
    int strides[4] = {0, 0, 0, 0};
    for (std::size_t i = 0; i < needed; ++i) {
        src[i] = image.planes[i].bytes.data();
        strides[i] = image.planes[i].stride;
    }
    sws_scale(codec.scaler.get(), src, strides, 0, image.height, frame->data, frame->linesize);
    return 0;
}

class FFmpegVideoEncoder final : public VideoEncoder {
public:
    FFmpegVideoEncoder(const Settings& settings, common::BufferPool& frameBuffers)
        : frameBuffers_(frameBuffers), settings_(settings), limitSeconds_(1.0 / std::max(settings.fps, 1)) {
        const std::int32_t status = openCodec(settings_, rateControl(), codec_);
        if (status != 0) throw HostError::encoderFailed(status);
        inputFormat_ = captureFormatOf(AVPixelFormat(codec_->frame->format));
    }
    ~FFmpegVideoEncoder() override { invalidate(); }

    Output encode(const platform::CapturedImage& image, double t, bool forceKeyframe) override {
        if (!codec_) return {invalidSession, std::nullopt};
        std::optional<Output::RebuildFailure> failed;
        if (takeRebuilt(failed)) {
            forceKeyframe = true;
            unsettled_ = true;
        }
        Output out = encodeImage(image, t, forceKeyframe);
        out.rebuildFailed = failed;
        return out;
    }

    platform::CapturePixelFormat inputFormat() const override { return inputFormat_; }
    int threads() const override { return codec_ ? codec_->threads : 1; }

    std::int32_t setBitrate(int kbps) override {
        settings_.bitrateKbps = std::max(kbps, 1);
        return changeRateControl();
    }

    std::int32_t setExpectedFrameRate(int fps) override {
        // Rate control follows the timestamps; the value only informs it.
        if (!codec_) return invalidSession;
        if (fps > 0) codec_->context->framerate = AVRational{fps, 1};
        return 0;
    }

    std::int32_t setDataRateLimit(std::optional<int> bytes, double seconds) override {
        if (bytes && *bytes <= 0) return AVERROR(EINVAL);
        limitBytes_ = bytes;
        limitSeconds_ = seconds > 0 ? seconds : 1.0 / std::max(settings_.fps, 1);
        return changeRateControl();
    }

    std::int32_t setPreset(EncoderPreset preset) override {
        if (!codec_) return invalidSession;
        if (preset == settings_.preset) return 0;
        settings_.preset = preset;
        rebuild();
        return 0;
    }

    void invalidate() override {
        {
            std::lock_guard guard(rebuilt_->mutex);
            rebuilt_->closed = true;
            rebuilt_->codec.reset();
        }
        if (codec_) {
            avcodec_send_frame(codec_->context.get(), nullptr);
            while (avcodec_receive_packet(codec_->context.get(), codec_->packet.get()) >= 0)
                av_packet_unref(codec_->packet.get());
        }
        codec_.reset();
    }

private:
    // An encoder built aside with newer settings, handed over at a frame.
    struct Rebuilt {
        std::mutex mutex;
        std::uint64_t generation = 0;  // of the latest request
        std::unique_ptr<Codec> codec;
        // The latest request's encoder could not be made (the status).
        std::optional<std::int32_t> failed;
        bool closed = false;
    };

    RateControl rateControl() const { return RateControl::of(settings_, limitBytes_, limitSeconds_); }

    // One image into the running encoder.
    Output encodeImage(const platform::CapturedImage& image, double t, bool forceKeyframe) {
        // libx264 takes these up at the next frame (also the values set while
        // a rebuilt encoder was being made).
        if (codec_->x264) rateControl().applyTo(*codec_->context);

        Codec& codec = *codec_;
        AVFrame* frame = codec.frame.get();
        const bool lending = lendable(codec, image, settings_.cscMode);
        if (lending) {
            frame = lend(codec, image);
            if (!frame) return {AVERROR(ENOMEM), std::nullopt};
        } else if (const std::int32_t status = fill(codec, image, settings_.cscMode); status != 0) {
            return {status, std::nullopt};
        }
        std::int64_t pts = static_cast<std::int64_t>(std::floor(t * 90000.0));
        if (codec.lastPts && pts <= *codec.lastPts) pts = *codec.lastPts + 1;
        codec.lastPts = pts;
        frame->pts = pts;
        frame->pict_type = forceKeyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        frame->key_frame = forceKeyframe ? 1 : 0;

        int rc = avcodec_send_frame(codec.context.get(), frame);
        // libavcodec holds its own reference to a lent frame's planes.
        if (lending) av_frame_unref(frame);
        if (rc == AVERROR_EOF) return {invalidSession, std::nullopt};
        if (rc < 0) return {rc, std::nullopt};

        Output out;
        // Said with the first image the rebuilt encoder took.
        out.rebuilt = std::exchange(unsettled_, false);
        // Without frame threads or look-ahead the encoder hands back the
        // image's access unit at once; take whatever is ready.
        while (true) {
            rc = avcodec_receive_packet(codec.context.get(), codec.packet.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
            if (rc < 0) {
                noteHeld(codec, lending, image);
                return {rc, std::nullopt};
            }
            auto converted = convertPacket(*codec.packet, settings_.codec, codec.sample, frameBuffers_);
            av_packet_unref(codec.packet.get());
            if (!out.frame) {
                out.frame = std::move(converted);
            } else {
                out.frame->data.insert(out.frame->data.end(), converted.data.begin(), converted.data.end());
                out.frame->isKeyframe = out.frame->isKeyframe || converted.isKeyframe;
                frameBuffers_.give(std::move(converted.data));
            }
        }
        noteHeld(codec, lending, image);
        return out;
    }

    // After an encode of a lent image: an encoder that still holds its
    // planes would read them after the image is gone; it gets copies from
    // now on.
    static void noteHeld(Codec& codec, bool lending, const platform::CapturedImage& image) {
        if (!lending || codec.returned == int(image.planes.size())) return;
        codec.lends = false;
        Log::error("video", "the encoder kept a lent picture; pictures are copied for it from now on");
    }

    std::int32_t changeRateControl() {
        if (!codec_) return invalidSession;
        // libx264 changes its rate control between frames; other encoders
        // are built again with it.
        if (!codec_->x264) rebuild();
        return 0;
    }

    // Builds an encoder with the current settings on the pool; the newest
    // request wins.
    void rebuild() {
        std::uint64_t generation;
        {
            std::lock_guard guard(rebuilt_->mutex);
            generation = ++rebuilt_->generation;
            rebuilt_->codec.reset();
            rebuilt_->failed.reset();
        }
        common::globalPool().async([state = rebuilt_, settings = settings_, rate = rateControl(), generation] {
            std::unique_ptr<Codec> codec;
            const std::int32_t status = openCodec(settings, rate, codec);
            std::lock_guard guard(state->mutex);
            if (state->closed || state->generation != generation) return;
            if (status != 0) {
                state->failed = status;
                return;
            }
            state->codec = std::move(codec);
        });
    }

    // Switches to an encoder built aside, if one is ready. When the latest
    // one could not be made, the running one stays for good: its preset is
    // the one asked for from now on, and `failed` says so.
    bool takeRebuilt(std::optional<Output::RebuildFailure>& failed) {
        std::unique_ptr<Codec> fresh;
        std::optional<std::int32_t> status;
        {
            std::lock_guard guard(rebuilt_->mutex);
            fresh = std::move(rebuilt_->codec);
            status = std::exchange(rebuilt_->failed, std::nullopt);
        }
        if (status) {
            settings_.preset = codec_->preset;
            failed = Output::RebuildFailure{*status, codec_->preset};
        }
        if (!fresh) return false;
        std::shared_ptr<Codec> old(std::move(codec_));
        codec_ = std::move(fresh);
        // Closing an encoder joins its threads; not on the encoding thread.
        common::globalPool().async([old = std::move(old)] {});
        return true;
    }

    common::BufferPool& frameBuffers_;
    Settings settings_;
    std::optional<int> limitBytes_;
    double limitSeconds_;
    std::unique_ptr<Codec> codec_;
    platform::CapturePixelFormat inputFormat_ = platform::CapturePixelFormat::nv12;
    std::shared_ptr<Rebuilt> rebuilt_ = std::make_shared<Rebuilt>();
    bool unsettled_ = false;  // a rebuilt encoder took over and has not yet taken an image
};

}  // namespace

int sliceThreadsFor(int width, int height, int cores) {
    const long long pixels = (long long)std::max(width, 1) * std::max(height, 1);
    const int wanted = static_cast<int>((pixels + 1048575) / 1048576);
    return std::clamp(wanted, 1, std::max(cores, 1));
}

int wavefrontThreadsFor(int width, int height, int cores) {
    // 64x64 coding tree units; a row starts two units behind the one above,
    // so with threads enough a frame takes cols + 2 (rows - 1) unit times.
    const double cols = std::ceil(std::max(width, 1) / 64.0), rows = std::ceil(std::max(height, 1) / 64.0);
    const int inFlight = static_cast<int>(std::lround(rows * cols / (cols + 2 * (rows - 1))));
    return std::clamp(inFlight, 1, std::max(cores, 1));
}

VideoEncoderFactory ffmpegVideoEncoders() {
    return [](const VideoEncoder::Settings& settings,
              common::BufferPool& frameBuffers) -> common::StatusOr<std::unique_ptr<VideoEncoder>> {
        try {
            return std::unique_ptr<VideoEncoder>(std::make_unique<FFmpegVideoEncoder>(settings, frameBuffers));
        } catch (const HostError& error) {
            return error.asStatus();
        }
    };
}

}  // namespace tolvane
