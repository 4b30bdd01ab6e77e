/*
 * Generates repeatable RGB test pictures and turns them into reference planes with libswscale.
 * `picture` fills its whole buffer from one seeded generator, then asks `sceneAt` for the colour
 * of each pixel and stores it in the byte order of the format. `swscaleReference` copies a source
 * into an enlarged, even-sized buffer, converts that, and crops the planes back to the source's
 * size. The two functions share no state.
 */
#include "ColorConvert/testing/Pictures.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace tolvane::color::testing {

namespace {

struct Rgb {
    std::uint8_t r, g, b;
};

// The colour depends on the position alone except for noise, which advances `rng` by three draws
// per pixel. Noise therefore repeats only while the caller visits pixels in the same order.
Rgb sceneAt(Scene scene, int x, int y, int width, int height, std::mt19937& rng) {
    switch (scene) {
        case Scene::gradient:
            // The divisors stay at least 1, so a single row or column does not divide by zero.
            // With a width of 11, x = 5 gives 5 * 255 / 10 = 127, and the last column gives 255.
            return {std::uint8_t(x * 255 / std::max(width - 1, 1)), std::uint8_t(y * 255 / std::max(height - 1, 1)),
                    std::uint8_t((x + y) * 255 / std::max(width + height - 2, 1))};
        case Scene::bars: {
            static const Rgb bars[] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                       {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
            // Each bar is 3 pixels wide and the pattern shifts by one bar every 5 rows, so some
            // 2x2 chroma blocks straddle two colours. For x = 4, y = 5 the index is 1 + 1 = 2.
            return bars[(x / 3 + y / 5) % 8];
        }
        case Scene::noise:
            return {std::uint8_t(rng()), std::uint8_t(rng()), std::uint8_t(rng())};
        case Scene::desktop: {
            // A window: a blue title bar, a dark edge, light content with text.
            const int wx = width / 5, wy = height / 6, ww = width * 3 / 5, wh = height * 2 / 3;
            const bool inWindow = x >= wx && x < wx + ww && y >= wy && y < wy + wh;
            if (!inWindow) return {std::uint8_t(40 + y % 7), std::uint8_t(90 + x % 5), 140};  // the background
            // Tested before the title bar, so the dark sides run up along it too.
            if (x == wx || x == wx + ww - 1 || y == wy + wh - 1) return {20, 20, 24};
            if (y < wy + 9) return {50, 90, std::uint8_t(200 - (y - wy) * 4)};
            // Text: lines of 7-pixel glyph cells, some strokes coloured.
            const int row = (y - wy - 9) % 12, col = (x - wx) % 7;
            // One value per glyph cell, from its column and its text line. Unsigned arithmetic
            // makes the overflow of the products a defined wraparound.
            const unsigned glyph = unsigned((x - wx) / 7) * 2654435761u + unsigned((y - wy - 9) / 12) * 40503u;
            // The shift runs from 6 (row 2, col 0) to 28 (row 8, col 4): it stays within 32 bits
            // and never reads the low three bits, which choose the stroke colour below.
            const bool ink = row >= 2 && row < 9 && col < 5 && ((glyph >> (row * 3 + col)) & 1);
            if (!ink) return {250, 250, 246};
            return (glyph & 7) == 0 ? Rgb{200, 30, 30} : Rgb{16, 16, 16};
        }
    }
    return {0, 0, 0};
}

}  // namespace

std::string nameOf(Scene scene) {
    switch (scene) {
        case Scene::gradient:
            return "gradient";
        case Scene::desktop:
            return "desktop";
        case Scene::bars:
            return "bars";
        case Scene::noise:
            return "noise";
    }
    return "?";
}

std::vector<std::uint8_t> picture(Scene scene, int width, int height, int stride, PixelFormat format,
                                  std::uint32_t seed) {
    // The junk fill and the noise scene draw from this one generator in turn, so the seed fixes
    // every byte, padding included.
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> bytes(std::size_t(stride) * std::size_t(height - 1) + std::size_t(width) * 4);
    for (auto& b : bytes) b = std::uint8_t(rng());  // the padding keeps this junk
    const bool bgr = format == PixelFormat::bgra || format == PixelFormat::bgrx;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const Rgb c = sceneAt(scene, x, y, width, height, rng);
            std::uint8_t* p = bytes.data() + std::size_t(y) * std::size_t(stride) + std::size_t(x) * 4;
            p[0] = bgr ? c.b : c.r;
            p[1] = c.g;
            p[2] = bgr ? c.r : c.b;
        }
    return bytes;
}

Planes420 swscaleReference(const Source& source, Matrix matrix, Range range) {
    const int w = source.width, h = source.height;
    // The picture at an even size of at least 32 x 16, the last column and
    // row repeated (which leaves the picture's own 2x2 blocks as they are):
    // libswscale's filters go wrong on the smallest pictures.
    const int ew = std::max(w + (w & 1), 32), eh = std::max(h + (h & 1), 16);
    std::vector<std::uint8_t> even(std::size_t(ew) * std::size_t(eh) * 4);
    for (int y = 0; y < eh; ++y) {
        // Rows past the end read the last real row again, so no access goes beyond the source.
        const std::uint8_t* row = source.pixels + std::size_t(std::min(y, h - 1)) * std::size_t(source.stride);
        std::uint8_t* out = even.data() + std::size_t(y) * std::size_t(ew) * 4;
        // Only the pixels are copied, never the stride's padding, because the last source row may
        // end right after its last pixel.
        std::memcpy(out, row, std::size_t(w) * 4);
        for (int x = w; x < ew; ++x) std::memcpy(out + std::size_t(x) * 4, row + std::size_t(w - 1) * 4, 4);
    }
    const bool bgr = source.format == PixelFormat::bgra || source.format == PixelFormat::bgrx;
    SwsContext* sws = sws_getContext(ew, eh, bgr ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_RGB0, ew, eh, AV_PIX_FMT_YUV420P,
                                     SWS_AREA | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    if (!sws) throw std::runtime_error("libswscale has no context for this picture");
    const int table = matrix == Matrix::bt601 ? SWS_CS_ITU601 : matrix == Matrix::bt709 ? SWS_CS_ITU709 : SWS_CS_BT2020;
    // The source is declared full-range RGB; only the output range follows `range`. Brightness 0
    // with contrast and saturation at 1 << 16 (1.0 in 16.16 fixed point) leaves the values
    // unadjusted.
    sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_DEFAULT), 1, sws_getCoefficients(table),
                             range == Range::full ? 1 : 0, 0, 1 << 16, 1 << 16);
    const int cw = ew / 2, ch = eh / 2;
    std::vector<std::uint8_t> y(std::size_t(ew) * eh), u(std::size_t(cw) * ch), v(std::size_t(cw) * ch);
    const std::uint8_t* src[4] = {even.data(), nullptr, nullptr, nullptr};
    const int srcStride[4] = {ew * 4, 0, 0, 0};
    std::uint8_t* dst[4] = {y.data(), u.data(), v.data(), nullptr};
    const int dstStride[4] = {ew, cw, cw, 0};
    sws_scale(sws, src, srcStride, 0, eh, dst, dstStride);
    sws_freeContext(sws);

    Planes420 out;
    out.width = w;
    out.height = h;
    for (int r = 0; r < h; ++r)
        out.y.insert(out.y.end(), y.begin() + std::ptrdiff_t(r) * ew, y.begin() + std::ptrdiff_t(r) * ew + w);
    // Rounded up so that an odd last column or row keeps its chroma sample. A width of 5 gives 3
    // samples, the third made from column 4 and its repeat.
    const int pw = (w + 1) / 2, ph = (h + 1) / 2;
    for (int r = 0; r < ph; ++r) {
        out.u.insert(out.u.end(), u.begin() + std::ptrdiff_t(r) * cw, u.begin() + std::ptrdiff_t(r) * cw + pw);
        out.v.insert(out.v.end(), v.begin() + std::ptrdiff_t(r) * cw, v.begin() + std::ptrdiff_t(r) * cw + pw);
    }
    return out;
}

}  // namespace tolvane::color::testing
