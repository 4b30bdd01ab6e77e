#include "Platform/linux/shared/CaptureConverter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

#include "ColorConvert/ColorConvert.h"
#include "common/Thread.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace tolvane::platform {

namespace {

int evenDown(int v) { return std::max(2, v & ~1); }

bool yuv(CapturePixelFormat f) { return f == CapturePixelFormat::nv12 || f == CapturePixelFormat::i420; }

AVPixelFormat avFormat(CapturePixelFormat f) {
    switch (f) {
        case CapturePixelFormat::bgra:
            return AV_PIX_FMT_BGRA;
        case CapturePixelFormat::nv12:
            return AV_PIX_FMT_NV12;
        case CapturePixelFormat::i420:
            return AV_PIX_FMT_YUV420P;
    }
    return AV_PIX_FMT_NV12;
}

color::Matrix colorMatrix(CaptureColorMatrix m) {
    switch (m) {
        case CaptureColorMatrix::rec601:
            return color::Matrix::bt601;
        case CaptureColorMatrix::rec709:
            return color::Matrix::bt709;
        case CaptureColorMatrix::rec2020:
            return color::Matrix::bt2020;
    }
    return color::Matrix::bt709;
}

// Where the picture of placement `p` starts in plane `plane` of `image`.
std::uint8_t* origin(CapturedImage& image, int plane, const CaptureConverter::Placement& p) {
    auto& bytes = image.planes[std::size_t(plane)];
    const bool chroma = plane > 0;
    int x = p.x;  // bytes: one a luma sample, two a chroma pair of NV12
    if (image.format == CapturePixelFormat::bgra) x = p.x * 4;
    if (chroma && image.format == CapturePixelFormat::i420) x = p.x / 2;
    return bytes.bytes.data() + std::size_t(chroma ? p.y / 2 : p.y) * std::size_t(bytes.stride) + std::size_t(x);
}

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

// libswscale's vector code writes the rows of a picture in blocks of 16
// pixels: a picture whose width is not a multiple of 16 gets up to 16 bytes
// written past the end of each of its rows but the last two (which it
// writes byte by byte). Such a picture is converted on one thread, where
// the next row overwrites them, and the bars beside it are painted again.
constexpr int rowBlock = 16;

struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

void keepBytes(void*, std::uint8_t*) {}

// `size` bytes at `data` as plane `plane` of `frame`, lent: libswscale's
// frame calls want counted buffers, and this one frees nothing.
bool lend(AVFrame& frame, int plane, std::uint8_t* data, int linesize, std::size_t size) {
    frame.data[plane] = data;
    frame.linesize[plane] = linesize;
    frame.buf[plane] = av_buffer_create(data, size, keepBytes, nullptr, 0);
    return frame.buf[plane] != nullptr;
}

void fillBlackBGRA(std::uint8_t* at, int pixels) {
    for (int i = 0; i < pixels; ++i, at += 4) {
        at[0] = at[1] = at[2] = 0;
        at[3] = 255;
    }
}

// The bars left and right of a fitted picture, black again.
void paintSideBars(CapturedImage& image, const CaptureConverter::Placement& p) {
    const int right = p.x + p.width;
    if (yuv(image.format)) {
        const std::uint8_t black = image.fullRange ? 0 : 16;
        auto& y = image.planes[0];
        for (int row = p.y; row < p.y + p.height; ++row) {
            std::uint8_t* line = y.bytes.data() + std::size_t(row) * y.stride;
            std::memset(line, black, std::size_t(p.x));
            std::memset(line + right, black, std::size_t(p.outWidth - right));
        }
        // Chroma bytes of the bars: both of each pair in NV12, half as many
        // in each plane of I420.
        const int shift = image.format == CapturePixelFormat::i420 ? 1 : 0;
        for (std::size_t i = 1; i < image.planes.size(); ++i) {
            auto& c = image.planes[i];
            for (int row = p.y / 2; row < (p.y + p.height) / 2; ++row) {
                std::uint8_t* line = c.bytes.data() + std::size_t(row) * c.stride;
                std::memset(line, 128, std::size_t(p.x >> shift));
                std::memset(line + (right >> shift), 128, std::size_t((p.outWidth - right) >> shift));
            }
        }
    } else {
        auto& plane = image.planes[0];
        for (int row = p.y; row < p.y + p.height; ++row) {
            std::uint8_t* line = plane.bytes.data() + std::size_t(row) * plane.stride;
            fillBlackBGRA(line, p.x);
            fillBlackBGRA(line + std::size_t(right) * 4, p.outWidth - right);
        }
    }
}

// Rows `rows` (of the picture, in pairs) of `from` into `to`, both of
// placement `p` and of one format.
void copyRows(const CapturedImage& from, CapturedImage& to, const CaptureConverter::Placement& p, RowSpan rows) {
    for (std::size_t i = 0; i < to.planes.size(); ++i) {
        const bool chroma = i > 0;
        const int top = (p.y + rows.top) >> (chroma ? 1 : 0), bottom = (p.y + rows.bottom) >> (chroma ? 1 : 0);
        const std::size_t stride = std::size_t(to.planes[i].stride);
        std::memcpy(to.planes[i].bytes.data() + std::size_t(top) * stride,
                    from.planes[i].bytes.data() + std::size_t(top) * stride, std::size_t(bottom - top) * stride);
    }
}

// An image of placement `p` for `s`, black all over.
std::shared_ptr<CapturedImage> blankImage(const CaptureConverter::Placement& p, const CaptureSettings& s) {
    auto image = std::make_shared<CapturedImage>();
    image->width = p.outWidth;
    image->height = p.outHeight;
    image->format = s.pixelFormat;
    image->fullRange = s.fullRange;
    const std::size_t w = std::size_t(p.outWidth), h = std::size_t(p.outHeight);
    if (s.pixelFormat == CapturePixelFormat::nv12) {
        image->planes.resize(2);
        image->planes[0].stride = image->planes[1].stride = p.outWidth;
        image->planes[0].bytes.assign(w * h, s.fullRange ? 0 : 16);
        image->planes[1].bytes.assign(w * (h / 2), 128);
    } else if (s.pixelFormat == CapturePixelFormat::i420) {
        image->planes.resize(3);
        image->planes[0].stride = p.outWidth;
        image->planes[0].bytes.assign(w * h, s.fullRange ? 0 : 16);
        for (std::size_t i = 1; i < 3; ++i) {
            image->planes[i].stride = p.outWidth / 2;
            image->planes[i].bytes.assign((w / 2) * (h / 2), 128);
        }
    } else {
        image->planes.resize(1);
        auto& plane = image->planes[0];
        plane.stride = p.outWidth * 4;
        plane.bytes.resize(w * 4 * h);
        if (p.width != p.outWidth || p.height != p.outHeight) fillBlackBGRA(plane.bytes.data(), int(w * h));
    }
    return image;
}

}  // namespace

struct CaptureConverter::Impl {
    explicit Impl(int threads) : threadsAsked(threads) {}

    const int threadsAsked;
    SwsContext* sws = nullptr;
    // Threads of the context; with more than one it is driven through
    // libswscale's frame calls, which hand slices to its threads.
    int threads = 1;
    // What the context was made for.
    std::tuple<int, int, int, int, CapturePixelFormat, CaptureColorMatrix, bool> key{};
    FramePtr in{av_frame_alloc()};
    FramePtr out{av_frame_alloc()};

    // Images handed out earlier; one that nobody holds any more is filled
    // again instead of a new one (its bars are still black: same placement).
    // Of those, the one written last: it owes the fewest pictures' changes
    // (an older one owes the rows of every picture written since, converted
    // once more for it).
    struct Pooled {
        std::shared_ptr<CapturedImage> image;
        Placement placement;
        // What changed in the pictures since this image was last written;
        // everything when `owedAll`.
        std::vector<RowSpan> owed;
        bool owedAll = false;
        int sourceWidth = 0;
        int sourceHeight = 0;
        std::uint64_t written = 0;  // when it was last written, by count
    };
    std::uint64_t writes = 0;
    std::vector<Pooled> pool;
    static constexpr std::size_t poolSize = 4;

    ~Impl() { sws_freeContext(sws); }

    Pooled* reusable(const Placement& p, const CaptureSettings& s) {
        Pooled* latest = nullptr;
        for (auto& entry : pool) {
            if (entry.image.use_count() == 1 && entry.placement == p && entry.image->format == s.pixelFormat &&
                entry.image->fullRange == s.fullRange && (!latest || entry.written > latest->written))
                latest = &entry;
        }
        return latest;
    }
    // The image written last, when it is not `entry` and was converted
    // alike from a picture of `width` x `height` (it then owes nothing).
    const Pooled* latest(const Pooled& entry, int width, int height) const {
        const Pooled* last = nullptr;
        for (const auto& other : pool) {
            if (!last || other.written > last->written) last = &other;
        }
        if (!last || last == &entry || last->owedAll || !last->owed.empty() || last->placement != entry.placement ||
            last->image->format != entry.image->format || last->image->fullRange != entry.image->fullRange ||
            last->sourceWidth != width || last->sourceHeight != height)
            return nullptr;
        return last;
    }
    Pooled& keep(std::shared_ptr<CapturedImage> image, const Placement& p) {
        if (pool.size() >= poolSize) pool.erase(pool.begin());
        Pooled entry;
        entry.image = std::move(image);
        entry.placement = p;
        pool.push_back(std::move(entry));
        return pool.back();
    }
    // Every image owes the rows of this picture's changes.
    void owe(std::optional<std::span<const RowSpan>> changed, int height) {
        for (auto& entry : pool) {
            if (entry.owedAll) continue;
            if (!changed) {
                entry.owedAll = true;
                entry.owed.clear();
                continue;
            }
            entry.owed.insert(entry.owed.end(), changed->begin(), changed->end());
            entry.owed = mergeRowSpans(std::move(entry.owed), height, owedLimit);
        }
    }
    static constexpr std::size_t owedLimit = 16;
    // How the picture before was converted: a picture's changes are told
    // only where it was converted alike (same source size, placement and
    // format), at its own size.
    using Shape = std::tuple<int, int, int, int, int, int, CapturePixelFormat, bool, CaptureColorMatrix>;
    std::optional<Shape> lastShape;
    std::vector<std::uint8_t> upright;  // a bottom-up picture turned, for the scaler
    int rowsConverted = 0;
    int rowsCopied = 0;

    static SwsContext* make(int sw, int sh, int dw, int dh, AVPixelFormat out, int threads) {
        SwsContext* made = sws_alloc_context();
        if (!made) return nullptr;
        const int flags = (sw == dw && sh == dh) ? SWS_POINT : SWS_BILINEAR;
        const bool ok = av_opt_set_int(made, "srcw", sw, 0) >= 0 && av_opt_set_int(made, "srch", sh, 0) >= 0 &&
                        av_opt_set_int(made, "dstw", dw, 0) >= 0 && av_opt_set_int(made, "dsth", dh, 0) >= 0 &&
                        av_opt_set_pixel_fmt(made, "src_format", AV_PIX_FMT_BGR0, 0) >= 0 &&
                        av_opt_set_pixel_fmt(made, "dst_format", out, 0) >= 0 &&
                        av_opt_set_int(made, "sws_flags", flags, 0) >= 0 &&
                        av_opt_set_int(made, "threads", threads, 0) >= 0 &&
                        sws_init_context(made, nullptr, nullptr) >= 0;
        if (ok) return made;
        sws_freeContext(made);
        return nullptr;
    }

    SwsContext* context(int sw, int sh, const Placement& p, const CaptureSettings& s) {
        const auto wanted = std::make_tuple(sw, sh, p.width, p.height, s.pixelFormat, s.colorMatrix, s.fullRange);
        if (sws && wanted == key) return sws;
        sws_freeContext(sws);
        const AVPixelFormat out = avFormat(s.pixelFormat);
        threads = threadsAsked > 0 ? threadsAsked
                                   : threadsFor(std::max((long long)sw * sh, (long long)p.width * p.height),
                                                common::usableCores());
        if (p.width % rowBlock != 0 || !in || !out) threads = 1;
        sws = make(sw, sh, p.width, p.height, out, threads);
        if (!sws) return nullptr;
        if (yuv(s.pixelFormat)) {
            // RGB in is full range; the matrix and range apply to the YCbCr out.
            const int* rgb = sws_getCoefficients(SWS_CS_DEFAULT);
            const int* yuv = sws_getCoefficients(swsMatrix(s.colorMatrix));
            sws_setColorspaceDetails(sws, rgb, 1, yuv, s.fullRange ? 1 : 0, 0, 1 << 16, 1 << 16);
        }
        key = wanted;
        return sws;
    }

    // Scales the picture into its place in `image`.
    bool scale(const std::uint8_t* pixels, int stride, int width, int height, const Placement& p,
               CapturedImage& image) {
        std::uint8_t* dst[4] = {nullptr, nullptr, nullptr, nullptr};
        int dstStride[4] = {0, 0, 0, 0};
        std::size_t dstSize[4] = {0, 0, 0, 0};
        for (std::size_t i = 0; i < image.planes.size(); ++i) {
            auto& plane = image.planes[i];
            dst[i] = origin(image, int(i), p);
            dstStride[i] = plane.stride;
            dstSize[i] = plane.bytes.size() - std::size_t(dst[i] - plane.bytes.data());
        }
        bool ok = false;
        if (threads <= 1) {
            const std::uint8_t* src[4] = {pixels, nullptr, nullptr, nullptr};
            const int srcStride[4] = {stride, 0, 0, 0};
            ok = sws_scale(sws, src, srcStride, 0, height, dst, dstStride) > 0;
        } else {
            in->format = AV_PIX_FMT_BGR0;
            in->width = width;
            in->height = height;
            out->format = avFormat(image.format);
            out->width = p.width;
            out->height = p.height;
            ok = lend(*in, 0, const_cast<std::uint8_t*>(pixels), stride, std::size_t(stride) * std::size_t(height));
            for (std::size_t i = 0; ok && i < image.planes.size(); ++i)
                ok = lend(*out, int(i), dst[i], dstStride[i], dstSize[i]);
            ok = ok && sws_scale_frame(sws, out.get(), in.get()) >= 0;
            av_frame_unref(in.get());
            av_frame_unref(out.get());
        }
        if (p.width % rowBlock != 0 && p.width != p.outWidth) paintSideBars(image, p);
        return ok;
    }
};

CaptureConverter::CaptureConverter(int threads) : impl_(std::make_unique<Impl>(threads)) {}
CaptureConverter::~CaptureConverter() = default;

CaptureConverter::Placement CaptureConverter::place(int width, int height, const CaptureSettings& settings) {
    Placement p;
    p.outWidth = evenDown(settings.width > 0 ? settings.width : width);
    p.outHeight = evenDown(settings.height > 0 ? settings.height : height);
    p.width = p.outWidth;
    p.height = p.outHeight;
    if (settings.preservesAspectRatio && width > 0 && height > 0) {
        const double scale = std::min(double(p.outWidth) / width, double(p.outHeight) / height);
        p.width = std::min(p.outWidth, evenDown(int(std::lround(width * scale))));
        p.height = std::min(p.outHeight, evenDown(int(std::lround(height * scale))));
        p.x = ((p.outWidth - p.width) / 2) & ~1;
        p.y = ((p.outHeight - p.height) / 2) & ~1;
    }
    return p;
}

int CaptureConverter::threadsFor(long long pixels, int cores) {
    const long long byPixels = std::max(1LL, pixels / 518400);
    return int(std::min<long long>(byPixels, common::besideEncoderCores(cores)));
}

std::vector<RowSpan> mergeRowSpans(std::vector<RowSpan> spans, int height, std::size_t limit) {
    std::vector<RowSpan> out;
    for (auto span : spans) {
        span.top = std::max(span.top, 0);
        span.bottom = std::min(span.bottom, height);
        if (span.top < span.bottom) out.push_back(span);
    }
    std::sort(out.begin(), out.end(), [](const RowSpan& a, const RowSpan& b) { return a.top < b.top; });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (kept > 0 && out[i].top <= out[kept - 1].bottom) {
            out[kept - 1].bottom = std::max(out[kept - 1].bottom, out[i].bottom);
        } else {
            out[kept++] = out[i];
        }
    }
    out.resize(kept);
    limit = std::max<std::size_t>(limit, 1);
    while (out.size() > limit) {
        std::size_t closest = 0;
        for (std::size_t i = 1; i + 1 < out.size(); ++i) {
            if (out[i + 1].top - out[i].bottom < out[closest + 1].top - out[closest].bottom) closest = i;
        }
        out[closest].bottom = out[closest + 1].bottom;
        out.erase(out.begin() + std::ptrdiff_t(closest) + 1);
    }
    return out;
}

std::shared_ptr<CapturedImage> CaptureConverter::convert(const std::uint8_t* pixels, int stride, int width,
                                                         int height, const CaptureSettings& settings,
                                                         std::optional<std::span<const RowSpan>> changed,
                                                         const std::uint8_t* previous,
                                                         std::optional<ColumnSpan> columns) {
    impl_->rowsConverted = 0;
    impl_->rowsCopied = 0;
    if (!pixels || width <= 0 || height <= 0) return nullptr;
    const Placement p = place(width, height, settings);
    // A picture that keeps its size needs no scaler.
    const bool kernels = yuv(settings.pixelFormat) && p.width == width && p.height == height;
    if (!kernels && !impl_->context(width, height, p, settings)) return nullptr;
    if (!kernels && stride < 0) {
        // libswscale takes rows top down: a bottom-up picture that is scaled
        // is turned the right way up first.
        const std::size_t row = std::size_t(width) * 4, rows = std::size_t(height);
        impl_->upright.resize(row * rows);
        for (std::size_t y = 0; y < rows; ++y)
            std::memcpy(impl_->upright.data() + y * row, pixels + std::ptrdiff_t(y) * stride, row);
        pixels = impl_->upright.data();
        stride = int(row);
    }
    Impl::Pooled* entry = impl_->reusable(p, settings);
    if (entry && (entry->sourceWidth != width || entry->sourceHeight != height)) entry->owedAll = true;
    const bool fresh = !entry;
    // What the image lacks of the pictures before this one.
    const bool lacksAll = fresh || entry->owedAll || !changed;
    const std::vector<RowSpan> lacking = lacksAll ? std::vector<RowSpan>{} : entry->owed;
    // The rows in which this picture may differ from the one before, as the
    // other images owe them: those of `changed`, or, where they are compared
    // with `previous` below, only the pairs that differ.
    std::vector<RowSpan> differing;
    if (changed && (lacksAll || !previous || !kernels))
        differing.assign(changed->begin(), changed->end());
    std::shared_ptr<CapturedImage> image = fresh ? blankImage(p, settings) : entry->image;
    if (kernels) {
        color::Target target;
        target.layout = settings.pixelFormat == CapturePixelFormat::nv12 ? color::Layout::nv12 : color::Layout::i420;
        for (std::size_t i = 0; i < image->planes.size(); ++i) {
            target.planes[i] = origin(*image, int(i), p);
            target.strides[i] = image->planes[i].stride;
        }
        const color::Range range = settings.fullRange ? color::Range::full : color::Range::limited;
        const color::Matrix matrix = colorMatrix(settings.colorMatrix);
        const auto pairs = [&](RowSpan span) { return RowSpan{span.top & ~1, std::min(height, (span.bottom + 1) & ~1)}; };
        const auto convertRows = [&](RowSpan span) {
            color::Target band = target;
            band.planes[0] += std::size_t(span.top) * std::size_t(target.strides[0]);
            for (int i = 1; i < 3; ++i) {
                if (band.planes[i]) band.planes[i] += std::size_t(span.top / 2) * std::size_t(target.strides[i]);
            }
            const std::uint8_t* top = pixels + std::ptrdiff_t(span.top) * stride;
            if (!color::convert({top, stride, width, span.bottom - span.top, color::PixelFormat::bgrx}, band, matrix,
                                range))
                return false;
            impl_->rowsConverted += span.bottom - span.top;
            return true;
        };
        // Only the rows this image lacks, in whole pairs: all of them, or
        // those earlier pictures changed and this picture's changes; with the
        // previous picture at hand, this picture's changes are compared
        // first, pair by pair.
        std::vector<RowSpan> rows{{0, height}};
        std::vector<RowSpan> compared;
        if (!lacksAll) {
            rows.clear();
            // The image written last holds the picture before this one: the
            // rows this image lacks of earlier pictures are copied from it
            // rather than converted again (this picture's changes are then
            // converted as for that image).
            const bool sameMatrix = impl_->lastShape && std::get<8>(*impl_->lastShape) == settings.colorMatrix;
            const Impl::Pooled* latest = sameMatrix ? impl_->latest(*entry, width, height) : nullptr;
            for (const auto& span : lacking) {
                const RowSpan owed = pairs(span);
                if (latest) {
                    copyRows(*latest->image, *image, p, owed);
                    impl_->rowsCopied += owed.bottom - owed.top;
                } else {
                    rows.push_back(owed);
                }
            }
            for (const auto& span : *changed) (previous ? compared : rows).push_back(pairs(span));
            rows = mergeRowSpans(std::move(rows), height, Impl::owedLimit);
            const std::size_t spans = compared.size();
            compared = mergeRowSpans(std::move(compared), height, spans);
        }
        for (const auto& span : rows) {
            if (!convertRows(span)) return nullptr;
        }
        // A run of differing pairs is converted once it ends or reaches
        // `kRun` rows, while its rows are still in the cache.
        constexpr int kRun = 16;
        ColumnSpan looked{0, width};
        if (columns) {
            const ColumnSpan within{std::clamp(columns->left, 0, width), std::clamp(columns->right, 0, width)};
            if (within.left < within.right) looked = within;
        }
        const std::size_t rowBytes = std::size_t(looked.right - looked.left) * 4;
        const std::ptrdiff_t firstByte = std::ptrdiff_t(looked.left) * 4;
        const auto differs = [&](int row) {
            const std::ptrdiff_t at = std::ptrdiff_t(row) * stride + firstByte;
            return std::memcmp(pixels + at, previous + at, rowBytes) != 0;
        };
        std::size_t done = 0;  // the first span of `rows` not wholly above the pair
        for (const auto& span : compared) {
            int run = -1;  // the first row of the differing pairs not yet converted
            for (int y = span.top; y < span.bottom; y += 2) {
                const int last = std::min(y + 2, height);
                while (done < rows.size() && rows[done].bottom <= y) ++done;
                const bool converted = done < rows.size() && rows[done].top <= y;
                // A pair converted already is compared too: the other
                // images owe it only where it differs.
                bool changedPair = false;
                for (int row = y; row < last && !changedPair; ++row) changedPair = differs(row);
                if (changedPair) {
                    if (!differing.empty() && differing.back().bottom >= y)
                        differing.back().bottom = last;
                    else
                        differing.push_back({y, last});
                }
                if (changedPair && !converted) {
                    if (run < 0) run = y;
                    if (last - run < kRun) continue;
                    if (!convertRows({run, last})) return nullptr;
                    run = -1;
                } else if (run >= 0) {
                    if (!convertRows({run, y})) return nullptr;
                    run = -1;
                }
            }
            if (run >= 0 && !convertRows({run, span.bottom})) return nullptr;
        }
    } else {
        if (!impl_->scale(pixels, stride, width, height, p, *image)) return nullptr;
        impl_->rowsConverted = height;
    }
    impl_->owe(changed ? std::optional<std::span<const RowSpan>>(differing) : std::nullopt, height);
    // What the encoder may skip: the rows that differ from the picture
    // before, within the columns the source named.
    const Impl::Shape shape{width, height, p.x, p.y, p.width, p.height, settings.pixelFormat, settings.fullRange,
                            settings.colorMatrix};
    image->changed.reset();
    if (changed && kernels && impl_->lastShape == shape) {
        ColumnSpan across{0, width};
        if (columns && std::clamp(columns->left, 0, width) < std::clamp(columns->right, 0, width))
            across = {std::clamp(columns->left, 0, width), std::clamp(columns->right, 0, width)};
        std::vector<PictureRect> rects;
        rects.reserve(differing.size());
        for (const RowSpan& span : differing)
            rects.push_back({p.x + across.left, p.y + span.top, p.x + across.right, p.y + span.bottom});
        image->changed = std::move(rects);
    }
    impl_->lastShape = shape;
    if (fresh) entry = &impl_->keep(image, p);
    entry->owed.clear();
    entry->owedAll = false;
    entry->sourceWidth = width;
    entry->sourceHeight = height;
    entry->written = ++impl_->writes;
    return image;
}

int CaptureConverter::rowsConverted() const { return impl_->rowsConverted; }

int CaptureConverter::rowsCopied() const { return impl_->rowsCopied; }


}  // namespace tolvane::platform
