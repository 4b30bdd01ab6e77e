/*
 * Turns 32-bit BGR pictures into NV12 or BGRA images of the requested size, centred between black
 * bars when the shapes differ. A conversion first works out the placement, then gets a scaler for
 * exactly those sizes and colours, and then writes into a pooled image or a new one. The scaler
 * and the pool persist between calls, so steady settings avoid setting up either again. The scaler
 * touches just the picture's rectangle, which is why bars are painted once, when an image is
 * created, and why a pooled image must match in placement.
 */
#include "Platform/linux/X11ScreenCaptureConverter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace tolvane::platform {

namespace {

// NV12 stores one chroma pair for each 2x2 block, so sizes are kept even: 767 becomes 766, and 1
// becomes 2 rather than 0.
int evenDown(int v) { return std::max(2, v & ~1); }

int swsMatrix(CaptureColorMatrix m) {
    switch (m) {
        case CaptureColorMatrix::rec601:
            return SWS_CS_ITU601;
        case CaptureColorMatrix::rec709:
            return SWS_CS_ITU709;
        case CaptureColorMatrix::rec2020:
            return SWS_CS_BT2020;
    }
    return SWS_CS_ITU709;
}

}  // namespace

struct CaptureConverter::Impl {
    SwsContext* sws = nullptr;
    // What the context was made for.
    std::tuple<int, int, int, int, CapturePixelFormat, CaptureColorMatrix, bool> key{};

    // Images handed out earlier; one that nobody holds any more is filled
    // again instead of a new one (its bars are still black: same placement).
    struct Pooled {
        std::shared_ptr<CapturedImage> image;
        Placement placement;
    };
    std::vector<Pooled> pool;
    static constexpr std::size_t poolSize = 4;

    ~Impl() { sws_freeContext(sws); }

    std::shared_ptr<CapturedImage> reusable(const Placement& p, const CaptureSettings& s) {
        for (auto& entry : pool) {
            // A count of 1 means the pool's own reference is the last. Callers must keep the
            // shared_ptr for as long as they read the planes, since a later conversion may
            // overwrite a released image. The colour matrix needn't match: black has the same
            // values in each.
            if (entry.image.use_count() == 1 && entry.placement == p && entry.image->format == s.pixelFormat &&
                entry.image->fullRange == s.fullRange)
                return entry.image;
        }
        return nullptr;
    }
    void keep(std::shared_ptr<CapturedImage> image, const Placement& p) {
        // Dropping the oldest entry gives up the pool's reference only; an image still held
        // elsewhere lives on, but won't be reused.
        if (pool.size() >= poolSize) pool.erase(pool.begin());
        pool.push_back({std::move(image), p});
    }

    SwsContext* context(int sw, int sh, int dw, int dh, const CaptureSettings& s) {
        const auto wanted = std::make_tuple(sw, sh, dw, dh, s.pixelFormat, s.colorMatrix, s.fullRange);
        // After a failed creation sws is null, so the next call tries again whatever the key says.
        if (sws && wanted == key) return sws;
        sws_freeContext(sws);
        const AVPixelFormat out = s.pixelFormat == CapturePixelFormat::nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_BGRA;
        // At equal sizes there is nothing to interpolate, so the cheaper point sampling will do.
        const int flags = (sw == dw && sh == dh) ? SWS_POINT : SWS_BILINEAR;
        // BGR0 makes the scaler ignore the fourth source byte instead of taking it for alpha.
        sws = sws_getContext(sw, sh, AV_PIX_FMT_BGR0, dw, dh, out, flags, nullptr, nullptr, nullptr);
        if (!sws) return nullptr;
        if (s.pixelFormat == CapturePixelFormat::nv12) {
            // RGB in is full range; the matrix and range apply to the YCbCr out.
            const int* rgb = sws_getCoefficients(SWS_CS_DEFAULT);
            const int* yuv = sws_getCoefficients(swsMatrix(s.colorMatrix));
            // The last three arguments leave brightness, contrast and saturation unchanged; 1 <<
            // 16 is 1.0 in fixed point.
            sws_setColorspaceDetails(sws, rgb, 1, yuv, s.fullRange ? 1 : 0, 0, 1 << 16, 1 << 16);
        }
        key = wanted;
        return sws;
    }
};

CaptureConverter::CaptureConverter() : impl_(std::make_unique<Impl>()) {}
CaptureConverter::~CaptureConverter() = default;

// A width or height of 0 or less in the settings means the source's own. Fitting 1920x1200 into
// 1920x1080 gives a scale of 0.9, a 1728x1080 picture and x = 96.
CaptureConverter::Placement CaptureConverter::place(int width, int height, const CaptureSettings& settings) {
    Placement p;
    p.outWidth = evenDown(settings.width > 0 ? settings.width : width);
    p.outHeight = evenDown(settings.height > 0 ? settings.height : height);
    p.width = p.outWidth;
    p.height = p.outHeight;
    if (settings.preservesAspectRatio && width > 0 && height > 0) {
        const double scale = std::min(double(p.outWidth) / width, double(p.outHeight) / height);
        // Rounding and the minimum of 2 could exceed the output, so the result is capped to it.
        p.width = std::min(p.outWidth, evenDown(int(std::lround(width * scale))));
        p.height = std::min(p.outHeight, evenDown(int(std::lround(height * scale))));
        // The offset is made even so that the picture starts on a whole chroma pair. A 1367x769
        // source in 1366x768 is 1364 wide, and its offset of 1 becomes 0.
        p.x = ((p.outWidth - p.width) / 2) & ~1;
        p.y = ((p.outHeight - p.height) / 2) & ~1;
    }
    return p;
}

std::shared_ptr<CapturedImage> CaptureConverter::convert(const std::uint8_t* pixels, int stride, int width,
                                                         int height, const CaptureSettings& settings) {
    // Returns null for an empty source or when no scaler can be made; the pool is untouched in
    // both cases.
    if (!pixels || width <= 0 || height <= 0) return nullptr;
    const Placement p = place(width, height, settings);
    SwsContext* sws = impl_->context(width, height, p.width, p.height, settings);
    if (!sws) return nullptr;

    const std::uint8_t* src[4] = {pixels, nullptr, nullptr, nullptr};
    const int srcStride[4] = {stride, 0, 0, 0};
    if (auto image = impl_->reusable(p, settings)) {
        std::uint8_t* dst[4] = {nullptr, nullptr, nullptr, nullptr};
        int dstStride[4] = {0, 0, 0, 0};
        if (settings.pixelFormat == CapturePixelFormat::nv12) {
            auto& y = image->planes[0];
            auto& uv = image->planes[1];
            dst[0] = y.bytes.data() + std::size_t(p.y) * y.stride + p.x;
            // Chroma has half the rows, but its two interleaved bytes cover two pixels, so the
            // byte offset within a row is p.x unhalved.
            dst[1] = uv.bytes.data() + std::size_t(p.y / 2) * uv.stride + p.x;
            dstStride[0] = y.stride;
            dstStride[1] = uv.stride;
        } else {
            auto& plane = image->planes[0];
            dst[0] = plane.bytes.data() + std::size_t(p.y) * plane.stride + std::size_t(p.x) * 4;
            dstStride[0] = plane.stride;
        }
        sws_scale(sws, src, srcStride, 0, height, dst, dstStride);
        return image;
    }

    auto image = std::make_shared<CapturedImage>();
    image->width = p.outWidth;
    image->height = p.outHeight;
    image->format = settings.pixelFormat;
    image->fullRange = settings.fullRange;
    const bool letterboxed = p.width != p.outWidth || p.height != p.outHeight;
    if (settings.pixelFormat == CapturePixelFormat::nv12) {
        image->planes.resize(2);
        auto& y = image->planes[0];
        auto& uv = image->planes[1];
        y.stride = p.outWidth;
        uv.stride = p.outWidth;
        // The bars around a fitted picture are black.
        y.bytes.assign(std::size_t(p.outWidth) * std::size_t(p.outHeight), settings.fullRange ? 0 : 16);
        // 128 is neutral chroma, without which the bars would be tinted.
        uv.bytes.assign(std::size_t(p.outWidth) * std::size_t(p.outHeight / 2), 128);
        std::uint8_t* dst[4] = {y.bytes.data() + std::size_t(p.y) * y.stride + p.x,
                                uv.bytes.data() + std::size_t(p.y / 2) * uv.stride + p.x, nullptr, nullptr};
        const int dstStride[4] = {y.stride, uv.stride, 0, 0};
        sws_scale(sws, src, srcStride, 0, height, dst, dstStride);
    } else {
        image->planes.resize(1);
        auto& plane = image->planes[0];
        plane.stride = p.outWidth * 4;
        if (letterboxed) {
            plane.bytes.resize(std::size_t(plane.stride) * std::size_t(p.outHeight));
            for (std::size_t i = 0; i < plane.bytes.size(); i += 4) {
                plane.bytes[i] = plane.bytes[i + 1] = plane.bytes[i + 2] = 0;
                // The bars are opaque like the picture; zero alpha would make them transparent.
                plane.bytes[i + 3] = 255;
            }
        } else {
            // Without bars the scaler writes every pixel, so no painting is needed.
            plane.bytes.resize(std::size_t(plane.stride) * std::size_t(p.outHeight));
        }
        std::uint8_t* dst[4] = {plane.bytes.data() + std::size_t(p.y) * plane.stride + std::size_t(p.x) * 4, nullptr,
                                nullptr, nullptr};
        const int dstStride[4] = {plane.stride, 0, 0, 0};
        sws_scale(sws, src, srcStride, 0, height, dst, dstStride);
    }
    // The pool takes a second reference, so the image can't be reused until the caller lets go of
    // its own.
    impl_->keep(image, p);
    return image;
}

}  // namespace tolvane::platform
