#include "HostCore/Media/VideoEncoder.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include <x264.h>
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "HostCore/Core/HostError.h"
#include "HostCore/Media/H264CopyPicture.h"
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

// An encoder's Annex B access unit as the compressed sample the conversion
// expects (each unit behind its 4-byte length, parameter sets in the format):
// a keyframe begins with its parameter sets, any other frame has none. None
// when a frame that is not a keyframe brings a parameter set the client does
// not hold (`held`): it must not go. `scratch` holds the length-prefixed
// sample between frames; the result's buffer comes from `frameBuffers`.
std::optional<AnnexB::Converted> convertAccessUnit(const std::uint8_t* data, std::size_t size, bool keyframe,
                                                   VideoCodec codec, common::Bytes& scratch,
                                                   AnnexB::HeldParameterSets& held, common::BufferPool& frameBuffers) {
    VideoFormatDescription format;
    format.codec = codec;
    common::Bytes& sample = scratch;
    sample.clear();
    sample.reserve(size + 64);
    for (const common::ByteView view : AnnexB::units(common::ByteView(data, size))) {
        const std::uint8_t* unit = view.data();
        const std::size_t length = view.size();
        if (isParameterSet(codec, unit)) {
            format.parameterSets.emplace_back(common::Bytes(unit, unit + length));
            continue;
        }
        const auto n = static_cast<std::uint32_t>(length);
        const std::uint8_t be[4] = {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8),
                                    std::uint8_t(n)};
        sample.insert(sample.end(), be, be + 4);
        sample.insert(sample.end(), unit, unit + length);
    }
    if (!held.admit(format.parameterSets, keyframe)) return std::nullopt;
    CompressedSample compressed;
    compressed.data = common::ByteView(sample.data(), sample.size());
    compressed.notSync = !keyframe;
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
    bool operator==(const RateControl&) const = default;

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
    // x264 counts in kbit (and kbit/s); at least 1 of each.
    void applyTo(x264_param_t& p) const {
        p.rc.i_rc_method = X264_RC_ABR;
        p.rc.i_bitrate = static_cast<int>(std::max<std::int64_t>(bitRate / 1000, 1));
        p.rc.i_vbv_max_bitrate = static_cast<int>(std::max<std::int64_t>(maxRate / 1000, 1));
        p.rc.i_vbv_buffer_size = std::max(bufferBits / 1000, 1);
    }
};

// Threads for one frame: x265's wavefrontThreadsFor(), x264's
// sliceThreadsFor().
int threadsFor(const VideoEncoder::Settings& settings, bool x265) {
    const int cores = common::usableCores();
    if (x265) return wavefrontThreadsFor(settings.width, settings.height, cores);
    return sliceThreadsFor(settings.width, settings.height, cores);
}

platform::CapturePixelFormat captureFormatOf(AVPixelFormat format) {
    return format == AV_PIX_FMT_NV12 ? platform::CapturePixelFormat::nv12 : platform::CapturePixelFormat::i420;
}

// Whether `image` has the planes of a `width` x `height` picture in
// `format` (NV12 or I420) and the range of `cscMode`, so that an encoder
// that copies what it takes can be given them as they are.
bool takenAsItIs(const platform::CapturedImage& image, int width, int height, AVPixelFormat format, int cscMode) {
    if (image.width != width || image.height != height) return false;
    if (image.fullRange != ((cscMode & 1) != 0)) return false;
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

using Scaler = std::unique_ptr<SwsContext, SwsDeleter>;

// Copies (or converts, or scales) the image into `frame`.
std::int32_t fill(AVFrame* frame, Scaler& scaler, const platform::CapturedImage& image, int cscMode) {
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
    scaler.reset(sws_getCachedContext(scaler.release(), image.width, image.height, source, frame->width,
                                      frame->height, AVPixelFormat(frame->format), SWS_BILINEAR, nullptr, nullptr,
                                      nullptr));
    if (!scaler) return AVERROR(EINVAL);
    const int* coefficients = sws_getCoefficients(swsMatrixOf(cscMode));
    const int srcRange = image.format == platform::CapturePixelFormat::bgra ? 1 : (image.fullRange ? 1 : 0);
    const int dstRange = (cscMode & 1) ? 1 : 0;
    sws_setColorspaceDetails(scaler.get(), coefficients, srcRange, coefficients, dstRange, 0, 1 << 16, 1 << 16);
    const std::uint8_t* src[4] = {nullptr, nullptr, nullptr, nullptr};
    int strides[4] = {0, 0, 0, 0};
    for (std::size_t i = 0; i < needed; ++i) {
        src[i] = image.planes[i].bytes.data();
        strides[i] = image.planes[i].stride;
    }
    sws_scale(scaler.get(), src, strides, 0, image.height, frame->data, frame->linesize);
    return 0;
}

// A frame of the encoder's size and format, for images that are converted
// before it takes them; none when it cannot be made.
FramePtr frameFor(int width, int height, AVPixelFormat format, int cscMode) {
    FramePtr frame(av_frame_alloc());
    if (!frame) return nullptr;
    frame->format = format;
    frame->width = width;
    frame->height = height;
    frame->color_range = (cscMode & 1) ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    frame->colorspace = avMatrixOf(cscMode);
    if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
    return frame;
}

// One opened encoder of a library, as the software encoder drives it on its
// sequence.
class Core {
public:
    virtual ~Core() = default;
    virtual platform::CapturePixelFormat inputFormat() const = 0;
    // Whether the library changes its rate control between frames
    // (applyRate); otherwise the core is built again for a new one.
    virtual bool changesRateLive() const = 0;
    // The rate control from the next frame on; 0 or the library's refusal.
    virtual std::int32_t applyRate(const RateControl&) { return 0; }
    virtual void setFrameRate(int) {}
    // Changes to `preset` from the next frame on, without a new encoder or
    // a keyframe, where the library can: true when it took it.
    virtual bool applyPreset(EncoderPreset) { return false; }
    // A preset taken in place that the library then did not apply: the
    // encoder must be built anew for it. Asked after each encode.
    virtual bool presetRefused() { return false; }
    // Encodes one image presented at `pts` (90 kHz, rising); `changed`:
    // where it differs from the image encoded before.
    virtual VideoEncoder::Output encode(const platform::CapturedImage& image, std::int64_t pts, bool keyframe,
                                        const ChangedArea& changed, common::BufferPool& frameBuffers) = 0;
    // Finishes what the library still holds (dropped).
    virtual void flush() {}

    int threads = 1;  // working on one frame: x264's slices or x265's pool
    EncoderPreset preset = EncoderPreset::ultrafast;  // the one it was opened with
};

using OpenCore = std::int32_t (*)(const VideoEncoder::Settings&, const RateControl&, std::unique_ptr<Core>&);

// --- libx264, driven directly: it takes the macroblocks that did not change
// (libavcodec 5.1 passes no such information) ---

void x264Log(void*, int level, const char* format, va_list args) {
    if (level > X264_LOG_ERROR) return;
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    Log::warn("video", "x264: " + line);
}

// The step between two of the library's presets: ultrafast with a hexagon
// motion search and sub-pixel refinement 2 (what scrolling text needs:
// ultrafast's diamond search at whole pixels loses the scrolled lines).
void applyPresetStep(EncoderPreset preset, x264_param_t& p) {
    if (preset != EncoderPreset::ultrafastHex) return;
    p.analyse.i_me_method = X264_ME_HEX;
    p.analyse.i_subpel_refine = 2;
}

// Whether x264 changes an encoder running with `running` to `wanted` from
// its next picture on (x264_encoder_reconfig), without a new encoder and a
// keyframe: it takes the motion search, the sub-pixel refinement (not to or
// from none), the partitions, trellis and the like; not the entropy coding,
// the 8x8 transform, more reference pictures, weighted prediction, adaptive
// quantisation or deblocking, which the presets also set. So the steps
// ultrafast - ultrafast+hex and superfast - veryfast are made in place,
// but for the step up from an encoder opened at ultrafast, which refines
// nothing (see applyPreset).
bool changesInPlace(const x264_param_t& running, const x264_param_t& wanted) {
    const auto& a = running;
    const auto& b = wanted;
    return a.b_cabac == b.b_cabac && a.b_deblocking_filter == b.b_deblocking_filter &&
           a.i_frame_reference == b.i_frame_reference && a.i_scenecut_threshold == b.i_scenecut_threshold &&
           a.i_bframe == b.i_bframe && a.analyse.b_transform_8x8 == b.analyse.b_transform_8x8 &&
           a.analyse.i_weighted_pred == b.analyse.i_weighted_pred && a.rc.i_aq_mode == b.rc.i_aq_mode &&
           a.rc.b_mb_tree == b.rc.b_mb_tree && a.analyse.i_subpel_refine > 0 && b.analyse.i_subpel_refine > 0 &&
           a.analyse.i_me_method < X264_ME_ESA && b.analyse.i_me_method < X264_ME_ESA;
}
std::string x265PresetStep(EncoderPreset preset) {
    return preset == EncoderPreset::ultrafastHex ? ":me=hex:subme=2" : "";
}

// The finest quantizer a picture is coded at. On a still screen the rate
// control spends the unused rate on coding the picture ever finer, down to
// 0; x264 codes a macroblock flagged unchanged as a skip only where the
// picture before was coded no coarser, so every step down had it analyse
// every macroblock again, and at the bottom the quantizer wavers by a step
// and the whole picture was analysed at every other frame (a pointer over a
// still desktop cost what a full-screen change costs). At 12 the picture
// differs from its source by a level or two, which nobody sees; the rate
// control comes down to it and stays, and the flagged macroblocks are
// skipped from then on.
constexpr int finestQuantizer = 12;

// x264's parameters for the settings: the preset tuned for latency (no
// frame reordering, no look-ahead, sliced threads, one frame of rate buffer:
// each image's access unit comes back from the call that took it), High
// profile, parameter sets with every keyframe, the colour description of
// the stream. libavcodec's wrapper set the same.
std::int32_t x264ParamsFor(const VideoEncoder::Settings& settings, const RateControl& rate, int threads,
                           bool unchangedHints, x264_param_t& p) {
    if (x264_param_default_preset(&p, presetName(presetBase(settings.preset)), "zerolatency") < 0) return AVERROR(EINVAL);
    applyPresetStep(settings.preset, p);
    p.pf_log = x264Log;
    p.i_log_level = X264_LOG_ERROR;
    p.i_width = settings.width;
    p.i_height = settings.height;
    p.i_csp = X264_CSP_NV12;
    p.i_threads = threads;
    p.b_sliced_threads = 1;
    p.i_fps_num = std::uint32_t(std::max(settings.fps, 1));
    p.i_fps_den = 1;
    p.i_timebase_num = 1;
    p.i_timebase_den = 90000;
    p.i_keyint_max = std::max(settings.fps, 1) * 300;
    p.i_bframe = 0;
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    p.vui.i_colorprim = 1;  // BT.709
    p.vui.i_transfer = 1;
    p.vui.i_colmatrix = (settings.cscMode >> 1) == 1 ? 1 : (settings.cscMode >> 1) == 2 ? 9 : 6;
    p.vui.b_fullrange = settings.cscMode & 1;
    p.analyse.b_mb_info = unchangedHints ? 1 : 0;
    p.analyse.b_mb_info_update = 0;
    p.rc.i_qp_min = finestQuantizer;
    rate.applyTo(p);
    if (x264_param_apply_profile(&p, "high") < 0) return AVERROR(EINVAL);
    return 0;
}

class X264Core final : public Core {
public:
    static std::int32_t open(const VideoEncoder::Settings& settings, const RateControl& rate,
                             std::unique_ptr<Core>& out) {
        auto made = std::make_unique<X264Core>();
        made->threads = std::clamp(settings.threads > 0 ? settings.threads : threadsFor(settings, false), 1, 64);
        made->preset = settings.preset;
        made->settings_ = settings;
        made->cscMode_ = settings.cscMode;
        made->copies_ = settings.copiesSmallChanges;
        // An x264 that refuses to be told what did not change encodes whole
        // pictures, as it did before.
        for (const bool hints : {settings.skipsUnchanged, false}) {
            if (const auto status = x264ParamsFor(settings, rate, made->threads, hints, made->params_); status != 0)
                return status;
            made->handle_ = x264_encoder_open(&made->params_);
            made->hints_ = hints;
            if (made->handle_ || !hints) break;
            Log::warn("video", "x264 refused to be told which macroblocks did not change; it encodes whole pictures");
        }
        if (!made->handle_) return AVERROR_EXTERNAL;
        made->copies_ = made->copies_ && made->hints_;
        made->applied_ = rate;
        out = std::move(made);
        return 0;
    }
    ~X264Core() override {
        if (handle_) x264_encoder_close(handle_);
    }

    platform::CapturePixelFormat inputFormat() const override { return platform::CapturePixelFormat::nv12; }
    bool changesRateLive() const override { return true; }
    std::int32_t applyRate(const RateControl& rate) override {
        if (rate == applied_) return 0;
        rate.applyTo(params_);
        if (x264_encoder_reconfig(handle_, &params_) < 0) return AVERROR(EINVAL);
        applied_ = rate;
        return 0;
    }

    bool applyPreset(EncoderPreset to) override {
        VideoEncoder::Settings wanted = settings_;
        wanted.preset = to;
        x264_param_t next;
        if (x264ParamsFor(wanted, applied_, threads, hints_, next) != 0) return false;
        // x264 keeps the half-pixel planes only for an encoder opened
        // refining, and cannot start refining again once it stopped: an
        // encoder opened at ultrafast (no refinement, the cheapest there is)
        // is built anew for ultrafast+hex, and one that refines stays at
        // half pixels for ultrafast, so that it steps back and forth in
        // place.
        if (next.analyse.i_subpel_refine == 0 && params_.analyse.i_subpel_refine > 0) next.analyse.i_subpel_refine = 1;
        if (!changesInPlace(params_, next)) return false;
        if (x264_encoder_reconfig(handle_, &next) < 0) return false;
        params_ = next;
        settings_.preset = to;
        preset = to;
        checkPreset_ = true;
        return true;
    }

    bool presetRefused() override { return std::exchange(presetRefused_, false); }

    VideoEncoder::Output encode(const platform::CapturedImage& image, std::int64_t pts, bool keyframe,
                                const ChangedArea& changed, common::BufferPool& frameBuffers) override {
        x264_picture_t in;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_NV12;
        in.img.i_plane = 2;
        // x264 copies the picture into a frame of its own as it takes it.
        if (takenAsItIs(image, params_.i_width, params_.i_height, AV_PIX_FMT_NV12, cscMode_)) {
            for (int i = 0; i < 2; ++i) {
                in.img.plane[i] = const_cast<std::uint8_t*>(image.planes[std::size_t(i)].bytes.data());
                in.img.i_stride[i] = image.planes[std::size_t(i)].stride;
            }
        } else {
            if (!converted_) converted_ = frameFor(params_.i_width, params_.i_height, AV_PIX_FMT_NV12, cscMode_);
            if (!converted_) return {AVERROR(ENOMEM), std::nullopt};
            if (const auto status = fill(converted_.get(), scaler_, image, cscMode_); status != 0)
                return {status, std::nullopt};
            for (int i = 0; i < 2; ++i) {
                in.img.plane[i] = converted_->data[i];
                in.img.i_stride[i] = converted_->linesize[i];
            }
        }
        in.i_pts = pts;
        in.i_type = keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
        // The macroblocks that did not change since the picture before (only
        // when that one was encoded: after a failed encode all of them may
        // differ from what the client shows).
        // x264's last picture may be older than the last one sent: what
        // changed since that one too, which a copy picture carries as well
        // (its skips copy x264's last picture).
        std::optional<std::vector<std::uint8_t>> flags;
        if (hints_ && !keyframe && !owesAll_) {
            const ChangedArea* told = &changed;
            ChangedArea joined;
            if (!sinceX264_ || !sinceX264_->empty()) {
                joined = changed;
                addChanges(joined, sinceX264_);
                told = &joined;
            }
            flags = unchangedMacroblocks(params_.i_width, params_.i_height, *told, image.width, image.height);
        }
        if (flags)
            if (auto copy = copyPicture(in, *flags, frameBuffers)) {
                addChanges(sinceX264_, changed);
                ++copiesInRow_;
                return *copy;
            }
        sinceX264_ = std::vector<platform::PictureRect>{};
        copiesInRow_ = 0;
        if (flags) {
            unchanged_ = std::move(*flags);
            in.prop.mb_info = unchanged_.data();
        }
        x264_nal_t* nals = nullptr;
        int count = 0;
        x264_picture_t out;
        int size = x264_encoder_encode(handle_, &nals, &count, &in, &out);
        // Without frame threads or look-ahead x264 hands back the image's
        // access unit at once, its units one after another in one buffer.
        // It goes to the client as the copy picture writer rewrites it. A
        // unit that cannot follow what the client has (the writer cannot
        // take it, or it brings a parameter set the client does not hold)
        // is not sent, and x264 codes the image again as an IDR picture,
        // which always goes.
        std::optional<AnnexB::Converted> frame;
        if (size > 0 && count > 0 && !sendable(nals[0].p_payload, std::size_t(size), out.b_keyframe != 0, frame,
                                               frameBuffers)) {
            Log::warn("video", "x264's picture cannot follow the stream the client has; it is coded again as a keyframe");
            in.i_type = X264_TYPE_IDR;
            in.i_pts += 1;
            in.prop.mb_info = nullptr;
            size = x264_encoder_encode(handle_, &nals, &count, &in, &out);
            if (size > 0 && count > 0 &&
                !sendable(nals[0].p_payload, std::size_t(size), out.b_keyframe != 0, frame, frameBuffers))
                size = -1;
        }
        if (size < 0) {
            owesAll_ = true;
            return {AVERROR_EXTERNAL, std::nullopt};
        }
        owesAll_ = false;
        // x264 applies a preset taken in place with this picture: check it did.
        if (std::exchange(checkPreset_, false)) {
            x264_param_t now;
            x264_encoder_parameters(handle_, &now);
            if (now.analyse.i_me_method != params_.analyse.i_me_method ||
                now.analyse.i_subpel_refine != params_.analyse.i_subpel_refine ||
                now.analyse.inter != params_.analyse.inter) {
                Log::warn("video", std::string("x264 did not take preset ") + presetName(preset) +
                                       " in place; the encoder is built anew for it");
                presetRefused_ = true;
            }
        }
        VideoEncoder::Output result;
        result.frame = std::move(frame);
        return result;
    }

private:
    // A picture that differs from x264's last one in a few macroblocks
    // (`unchanged`: x264's flags for what changed since that one) goes as a
    // copy picture of our own (see H264CopyPicture): x264 would visit every
    // macroblock of it. Only while those macroblocks, uncoded, take at most
    // a quarter of a frame's share of the rate, and only what x264's last
    // picture left of its share (x264 does not count them: on a busy
    // screen, where x264 spends its share, there are none); so a run of
    // copy pictures ends by itself as the change since x264's picture
    // grows, and after `copiesInARow` at the most. The picture after the
    // run goes to x264, told all of it. None when the picture goes to x264.
    static constexpr int copiesInARow = 7;
    std::optional<VideoEncoder::Output> copyPicture(const x264_picture_t& in, const std::vector<std::uint8_t>& unchanged,
                                                    common::BufferPool& frameBuffers) {
        if (!copies_ || copiesInRow_ >= copiesInARow || !copy_.ready()) return std::nullopt;
        const double frameShare = double(applied_.bitRate) / 8 / std::max<double>(params_.i_fps_num, 1);
        const std::size_t most =
            std::size_t(std::max(0.0, std::min(frameShare / 4, frameShare - double(lastX264Bytes_))));
        changedMacroblocks_.clear();
        for (std::size_t i = 0; i < unchanged.size(); ++i) {
            if (unchanged[i]) continue;
            changedMacroblocks_.push_back(std::uint32_t(i));
            if (H264CopyPicture::sizeFor(changedMacroblocks_.size()) > most) return std::nullopt;
        }
        if (H264CopyPicture::sizeFor(changedMacroblocks_.size()) > most) return std::nullopt;
        common::Bytes data = frameBuffers.take(H264CopyPicture::sizeFor(changedMacroblocks_.size()));
        data.clear();
        if (!copy_.write(in.img.plane[0], in.img.i_stride[0], in.img.plane[1], in.img.i_stride[1], params_.i_width,
                         params_.i_height, changedMacroblocks_, data)) {
            frameBuffers.give(std::move(data));
            return std::nullopt;
        }
        VideoEncoder::Output result;
        result.frame = AnnexB::Converted{std::move(data), false};
        return result;
    }

    // x264's access unit as it goes to the client (rewritten for copy
    // pictures, converted) into `frame`; false when it cannot follow what
    // the client has.
    bool sendable(const std::uint8_t* data, std::size_t size, bool keyframe, std::optional<AnnexB::Converted>& frame,
                  common::BufferPool& frameBuffers) {
        const std::uint8_t* unit = data;
        if (copies_) {
            if (!copy_.adopt(common::ByteView(data, size), adopted_)) return false;
            unit = adopted_.data();
            size = adopted_.size();
        }
        frame = convertAccessUnit(unit, size, keyframe, VideoCodec::h264, sample_, held_, frameBuffers);
        if (!frame) return false;
        lastX264Bytes_ = size;
        return true;
    }

    x264_t* handle_ = nullptr;
    x264_param_t params_{};
    VideoEncoder::Settings settings_;  // as opened, with the preset it runs at
    bool checkPreset_ = false;         // the next picture applies a preset taken in place
    bool presetRefused_ = false;
    bool hints_ = false;
    bool copies_ = false;
    H264CopyPicture copy_;
    // What changed since x264's last picture, in the copy pictures sent after it.
    ChangedArea sinceX264_ = std::vector<platform::PictureRect>{};
    int copiesInRow_ = 0;
    common::Bytes adopted_;  // x264's last access unit as the copy picture writer rewrote it
    AnnexB::HeldParameterSets held_;  // those of the last keyframe sent
    std::vector<std::uint32_t> changedMacroblocks_;
    std::size_t lastX264Bytes_ = 0;  // x264's last access unit
    int cscMode_ = 0;
    RateControl applied_;
    bool owesAll_ = true;
    std::vector<std::uint8_t> unchanged_;  // read by x264 during the call that encodes with it
    FramePtr converted_;
    Scaler scaler_;
    common::Bytes sample_;
};

// --- libavcodec (HEVC: libx265, else the library's default encoder) ---

void planeReturned(void* returned, std::uint8_t*) { ++*static_cast<int*>(returned); }

class AvCore final : public Core {
public:
    static std::int32_t open(const VideoEncoder::Settings& settings, const RateControl& rate,
                             std::unique_ptr<Core>& out) {
        static std::once_flag quiet;
        std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
        const bool hevc = settings.codec == VideoCodec::hevc;
        const AVCodec* codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
        if (!codec) codec = avcodec_find_encoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
        if (!codec) return AVERROR_ENCODER_NOT_FOUND;
        auto made = std::make_unique<AvCore>();
        made->x264_ = std::strcmp(codec->name, "libx264") == 0;
        const bool x265 = std::strcmp(codec->name, "libx265") == 0;
        // libavcodec takes at most 16 threads; x265's pool is given as many.
        const int threads = std::clamp(settings.threads > 0 ? settings.threads : threadsFor(settings, x265), 1, 16);
        made->threads = threads;
        made->preset = settings.preset;
        made->cscMode_ = settings.cscMode;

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
        av_dict_set(&options, "preset", presetName(presetBase(settings.preset)), 0);
        av_dict_set(&options, "tune", "zerolatency", 0);
        av_dict_set(&options, "forced-idr", "1", 0);
        if (made->x264_) av_dict_set(&options, "profile", "high", 0);
        if (x265) {
            // Parameter sets with every keyframe, no information SEI, one frame
            // in flight (slices would hold a frame back too), the wavefront rows
            // on one pool of `threads`.
            const std::string params = "log-level=error:repeat-headers=1:info=0:aud=0:hash=0:bframes=0:rc-lookahead=0"
                                       ":frame-threads=1:wpp=1:pools=" + std::to_string(threads) +
                                       x265PresetStep(settings.preset);
            av_dict_set(&options, "x265-params", params.c_str(), 0);
        }
        const int rc = avcodec_open2(c.get(), codec, &options);
        av_dict_free(&options);
        if (rc < 0) return rc;

        made->packet_.reset(av_packet_alloc());
        made->lent_.reset(av_frame_alloc());
        made->lends_ = made->x264_ || x265;
        made->frame_ = frameFor(c->width, c->height, c->pix_fmt, settings.cscMode);
        if (!made->frame_ || !made->packet_ || !made->lent_) return AVERROR(ENOMEM);
        made->context_ = std::move(c);
        out = std::move(made);
        return 0;
    }
    ~AvCore() override { flush(); }

    platform::CapturePixelFormat inputFormat() const override {
        return captureFormatOf(AVPixelFormat(frame_->format));
    }
    // libx264 through libavcodec takes a new rate control at the next frame.
    bool changesRateLive() const override { return x264_; }
    std::int32_t applyRate(const RateControl& rate) override {
        if (x264_) rate.applyTo(*context_);
        return 0;
    }
    void setFrameRate(int fps) override {
        if (fps > 0) context_->framerate = AVRational{fps, 1};
    }

    VideoEncoder::Output encode(const platform::CapturedImage& image, std::int64_t pts, bool keyframe,
                                const ChangedArea&, common::BufferPool& frameBuffers) override {
        AVFrame* frame = frame_.get();
        const bool lending =
            lends_ && takenAsItIs(image, frame->width, frame->height, AVPixelFormat(frame->format), cscMode_);
        if (lending) {
            frame = lend(image);
            if (!frame) return {AVERROR(ENOMEM), std::nullopt};
        } else if (const std::int32_t status = fill(frame, scaler_, image, cscMode_); status != 0) {
            return {status, std::nullopt};
        }
        keyframe = keyframe || std::exchange(keyframeOwed_, false);
        frame->pts = pts;
        frame->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        frame->key_frame = keyframe ? 1 : 0;

        int rc = avcodec_send_frame(context_.get(), frame);
        // libavcodec holds its own reference to a lent frame's planes.
        if (lending) av_frame_unref(frame);
        if (rc == AVERROR_EOF) return {VideoEncoder::invalidSession, std::nullopt};
        if (rc < 0) return {rc, std::nullopt};

        VideoEncoder::Output out;
        // Without frame threads or look-ahead the encoder hands back the
        // image's access unit at once; take whatever is ready.
        while (true) {
            rc = avcodec_receive_packet(context_.get(), packet_.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
            if (rc < 0) {
                noteHeld(lending, image);
                return {rc, std::nullopt};
            }
            auto made = convertAccessUnit(packet_->data, std::size_t(packet_->size),
                                          (packet_->flags & AV_PKT_FLAG_KEY) != 0, codec(), sample_, held_,
                                          frameBuffers);
            av_packet_unref(packet_.get());
            if (!made) {
                // It brings a parameter set the client does not hold: not
                // sent, and the next picture is a keyframe.
                if (!keyframeOwed_)
                    Log::warn("video", "the encoder's picture cannot follow the stream the client has; the next "
                                       "one is a keyframe");
                keyframeOwed_ = true;
                continue;
            }
            auto converted = std::move(*made);
            if (!out.frame) {
                out.frame = std::move(converted);
            } else {
                out.frame->data.insert(out.frame->data.end(), converted.data.begin(), converted.data.end());
                out.frame->isKeyframe = out.frame->isKeyframe || converted.isKeyframe;
                frameBuffers.give(std::move(converted.data));
            }
        }
        noteHeld(lending, image);
        return out;
    }

    void flush() override {
        if (!context_) return;
        avcodec_send_frame(context_.get(), nullptr);
        while (avcodec_receive_packet(context_.get(), packet_.get()) >= 0) av_packet_unref(packet_.get());
        context_.reset();
    }

private:
    VideoCodec codec() const {
        return context_->codec_id == AV_CODEC_ID_HEVC ? VideoCodec::hevc : VideoCodec::h264;
    }

    // `lent_` over the planes of `image`, each plane a buffer that frees
    // nothing and counts its return; none when a buffer cannot be made.
    AVFrame* lend(const platform::CapturedImage& image) {
        AVFrame* frame = lent_.get();
        av_frame_unref(frame);
        frame->format = frame_->format;
        frame->width = image.width;
        frame->height = image.height;
        frame->color_range = frame_->color_range;
        frame->colorspace = frame_->colorspace;
        returned_ = 0;
        for (std::size_t i = 0; i < image.planes.size(); ++i) {
            auto& plane = const_cast<platform::CapturedImage::Plane&>(image.planes[i]);
            frame->data[i] = plane.bytes.data();
            frame->linesize[i] = plane.stride;
            frame->buf[i] = av_buffer_create(plane.bytes.data(), plane.bytes.size(), planeReturned, &returned_,
                                             AV_BUFFER_FLAG_READONLY);
            if (!frame->buf[i]) {
                av_frame_unref(frame);
                return nullptr;
            }
        }
        return frame;
    }

    // After an encode of a lent image: an encoder that still holds its
    // planes would read them after the image is gone; it gets copies from
    // now on.
    void noteHeld(bool lending, const platform::CapturedImage& image) {
        if (!lending || returned_ == int(image.planes.size())) return;
        lends_ = false;
        Log::error("video", "the encoder kept a lent picture; pictures are copied for it from now on");
    }

    ContextPtr context_;
    FramePtr frame_;
    PacketPtr packet_;
    bool x264_ = false;
    int cscMode_ = 0;
    // Images in the frame's format are lent to the encoder as they are
    // (libx264 and libx265 copy a picture into their own frames inside the
    // call that takes it), through `lent_`; `returned_` counts the planes
    // the encoder has let go of.
    bool lends_ = false;
    FramePtr lent_;
    int returned_ = 0;
    Scaler scaler_;
    // The length-prefixed form of the frame being converted, reused.
    common::Bytes sample_;
    AnnexB::HeldParameterSets held_;  // those of the last keyframe sent
    bool keyframeOwed_ = false;       // a picture was not sent for a parameter set the client lacks
};

class SoftwareVideoEncoder final : public VideoEncoder {
public:
    SoftwareVideoEncoder(const Settings& settings, common::BufferPool& frameBuffers, OpenCore open)
        : frameBuffers_(frameBuffers), open_(open), settings_(settings),
          limitSeconds_(1.0 / std::max(settings.fps, 1)) {
        const std::int32_t status = open_(settings_, rateControl(), core_);
        if (status != 0) throw HostError::encoderFailed(status);
        inputFormat_ = core_->inputFormat();
    }
    ~SoftwareVideoEncoder() override { invalidate(); }

    using VideoEncoder::encode;
    Output encode(const platform::CapturedImage& image, double t, bool forceKeyframe,
                  const ChangedArea& changed) override {
        if (!core_) return {invalidSession, std::nullopt};
        std::optional<Output::RebuildFailure> failed;
        if (takeRebuilt(failed)) {
            forceKeyframe = true;
            unsettled_ = true;
        }
        // A core that changes its rate control between frames takes it up
        // now (also what was set while a rebuilt one was being made).
        if (core_->changesRateLive())
            if (const auto status = core_->applyRate(rateControl()); status != 0) {
                Log::warn("video", "the encoder refused a new rate control (" + std::to_string(status) +
                                       "); it is built anew with it");
                rebuild();
            }
        std::int64_t pts = static_cast<std::int64_t>(std::floor(t * 90000.0));
        if (lastPts_ && pts <= *lastPts_) pts = *lastPts_ + 1;
        lastPts_ = pts;
        Output out = core_->encode(image, pts, forceKeyframe, changed, frameBuffers_);
        if (core_->presetRefused()) rebuild();
        // Said with the first image the rebuilt encoder took.
        if (out.status == 0) out.rebuilt = std::exchange(unsettled_, false);
        out.rebuildFailed = failed;
        return out;
    }

    platform::CapturePixelFormat inputFormat() const override { return inputFormat_; }
    int threads() const override { return core_ ? core_->threads : 1; }

    std::int32_t setBitrate(int kbps) override {
        settings_.bitrateKbps = std::max(kbps, 1);
        return changeRateControl();
    }

    std::int32_t setExpectedFrameRate(int fps) override {
        // Rate control follows the timestamps; the value only informs it.
        if (!core_) return invalidSession;
        core_->setFrameRate(fps);
        return 0;
    }

    std::int32_t setDataRateLimit(std::optional<int> bytes, double seconds) override {
        if (bytes && *bytes <= 0) return AVERROR(EINVAL);
        limitBytes_ = bytes;
        limitSeconds_ = seconds > 0 ? seconds : 1.0 / std::max(settings_.fps, 1);
        return changeRateControl();
    }

    std::int32_t setPreset(EncoderPreset preset) override {
        if (!core_) return invalidSession;
        if (preset == settings_.preset) return 0;
        settings_.preset = preset;
        // In place where the library can: no new encoder, no keyframe (and
        // an encoder being built aside for another preset is not needed).
        if (core_->applyPreset(preset)) {
            cancelRebuild();
            return 0;
        }
        rebuild();
        return 0;
    }

    void invalidate() override {
        {
            std::lock_guard guard(rebuilt_->mutex);
            rebuilt_->closed = true;
            rebuilt_->core.reset();
        }
        if (core_) core_->flush();
        core_.reset();
    }

private:
    // An encoder built aside with newer settings, handed over at a frame.
    struct Rebuilt {
        std::mutex mutex;
        std::uint64_t generation = 0;  // of the latest request
        std::unique_ptr<Core> core;
        // The latest request's encoder could not be made (the status).
        std::optional<std::int32_t> failed;
        bool closed = false;
    };

    RateControl rateControl() const { return RateControl::of(settings_, limitBytes_, limitSeconds_); }

    std::int32_t changeRateControl() {
        if (!core_) return invalidSession;
        // A library that changes its rate control between frames takes it
        // at the next one; other encoders are built again with it.
        if (!core_->changesRateLive()) rebuild();
        return 0;
    }

    // No encoder built aside is wanted any more.
    void cancelRebuild() {
        std::lock_guard guard(rebuilt_->mutex);
        ++rebuilt_->generation;
        rebuilt_->core.reset();
        rebuilt_->failed.reset();
    }

    // Builds an encoder with the current settings on the pool; the newest
    // request wins.
    void rebuild() {
        std::uint64_t generation;
        {
            std::lock_guard guard(rebuilt_->mutex);
            generation = ++rebuilt_->generation;
            rebuilt_->core.reset();
            rebuilt_->failed.reset();
        }
        common::globalPool().async(
            [state = rebuilt_, open = open_, settings = settings_, rate = rateControl(), generation] {
                std::unique_ptr<Core> core;
                const std::int32_t status = open(settings, rate, core);
                std::lock_guard guard(state->mutex);
                if (state->closed || state->generation != generation) return;
                if (status != 0) {
                    state->failed = status;
                    return;
                }
                state->core = std::move(core);
            });
    }

    // Switches to an encoder built aside, if one is ready. When the latest
    // one could not be made, the running one stays for good: its preset is
    // the one asked for from now on, and `failed` says so.
    bool takeRebuilt(std::optional<Output::RebuildFailure>& failed) {
        std::unique_ptr<Core> fresh;
        std::optional<std::int32_t> status;
        {
            std::lock_guard guard(rebuilt_->mutex);
            fresh = std::move(rebuilt_->core);
            status = std::exchange(rebuilt_->failed, std::nullopt);
        }
        if (status) {
            settings_.preset = core_->preset;
            failed = Output::RebuildFailure{*status, core_->preset};
        }
        if (!fresh) return false;
        std::shared_ptr<Core> old(std::move(core_));
        core_ = std::move(fresh);
        // Closing an encoder joins its threads; not on the encoding thread.
        common::globalPool().async([old = std::move(old)] {});
        return true;
    }

    common::BufferPool& frameBuffers_;
    const OpenCore open_;
    Settings settings_;
    std::optional<int> limitBytes_;
    double limitSeconds_;
    std::unique_ptr<Core> core_;
    std::optional<std::int64_t> lastPts_;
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

VideoEncoderFactory softwareVideoEncoders() {
    return [](const VideoEncoder::Settings& settings,
              common::BufferPool& frameBuffers) -> common::StatusOr<std::unique_ptr<VideoEncoder>> {
        try {
            const OpenCore open = settings.codec == VideoCodec::h264 ? &X264Core::open : &AvCore::open;
            return std::unique_ptr<VideoEncoder>(std::make_unique<SoftwareVideoEncoder>(settings, frameBuffers, open));
        } catch (const HostError& error) {
            return error.asStatus();
        }
    };
}

}  // namespace tolvane
