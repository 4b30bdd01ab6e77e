/*
 * Builds a moving desktop picture from three layers that are painted once and then only copied.
 * The constructor fills the gradient, a strip of text four panels tall and the window; draw() lays
 * them over each other with blit(), back to front, at positions worked out from the frame index
 * alone, so frames can be drawn in any order and come out the same. blit() rounds positions to
 * even, because in NV12 one U, V pair serves two columns and two rows of luma.
 */
#include "HostCore/Media/testing/DesktopClip.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tolvane::testing {

namespace {

std::uint32_t hash(std::uint32_t x) { return clipHash(x); }

// Clamping comes before the cast, as converting a double outside a byte's range is undefined; the
// fraction is dropped, so 119.9 becomes 119.
std::uint8_t clampByte(double v) {
    return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
}

struct Ink {
    std::uint8_t y, u, v;
};

// Lines of made-up words in a 5x7 pixel font (scaled), on `paper`.
void writeText(std::vector<std::uint8_t>& luma, std::vector<std::uint8_t>& chroma, int width, int x0, int y0, int w,
               int h, int scale, Ink paper, std::uint32_t seed) {
    const Ink inks[] = {{40, 128, 128}, {40, 128, 128}, {60, 170, 110}, {70, 100, 170}, {80, 110, 100}};
    const int cellW = 7 * scale, lineH = 16 * scale;
    for (int y = y0; y < y0 + h; ++y) std::memset(luma.data() + std::size_t(y) * width + x0, paper.y, std::size_t(w));
    for (int y = y0 / 2; y < (y0 + h) / 2; ++y)
        for (int x = x0 / 2; x < (x0 + w) / 2; ++x) {
            chroma[std::size_t(y) * width + 2 * x] = paper.u;
            chroma[std::size_t(y) * width + 2 * x + 1] = paper.v;
        }
    int line = 0;
    for (int top = y0 + 4 * scale; top + lineH <= y0 + h; top += lineH, ++line) {
        const std::uint32_t lineSeed = hash(seed * 7919u + std::uint32_t(line));
        const int indent = int(lineSeed % 6) * 2 * cellW;
        // The inner max keeps the divisor above zero in a narrow area. With w 1056 and scale 1 a
        // cell is 7 wide, so lengths run from 0 to 145.
        const int length = int(hash(lineSeed) % std::uint32_t(std::max(w / cellW - 4, 1)));
        if (lineSeed % 9 == 0) continue;  // an empty line
        int col = 0;
        std::uint32_t wordSeed = hash(lineSeed + 1);
        while (col < length) {
            const int wordLength = 2 + int(wordSeed % 9);
            const Ink ink = inks[(wordSeed >> 8) % 5];
            for (int c = 0; c < wordLength && col < length; ++c, ++col) {
                const std::uint32_t glyph = hash(wordSeed + std::uint32_t(c) * 31u);
                const int gx = x0 + indent + col * cellW;
                // This leaves only the current word. The ++col below still advances, so the outer
                // loop ends even when an indented line has run out of room.
                if (gx + cellW > x0 + w) break;
                for (int gy = 0; gy < 7; ++gy)
                    for (int gxx = 0; gxx < 5; ++gxx) {
                        // Bits 0 to 28 of the hash pick the pixels, but the left column and the
                        // bottom row are set whatever their bits say; the next line then drops the
                        // left column again, save its lowest pixel, when bit 31 is set.
                        if (!((glyph >> (gy * 4 + gxx)) & 1) && gxx != 0 && gy != 6) continue;
                        if (gxx == 0 && (glyph & 0x80000000u) && gy != 6) continue;
                        for (int sy = 0; sy < scale; ++sy)
                            for (int sx = 0; sx < scale; ++sx) {
                                const int px = gx + gxx * scale + sx, py = top + gy * scale + sy;
                                luma[std::size_t(py) * width + px] = ink.y;
                                chroma[std::size_t(py / 2) * width + (px & ~1)] = ink.u;
                                chroma[std::size_t(py / 2) * width + (px & ~1) + 1] = ink.v;
                            }
                    }
            }
            ++col;  // the space
            wordSeed = hash(wordSeed);
        }
    }
}

}  // namespace

// Xor-shifts and multiplications by odd numbers can each be undone modulo 2^32, so different
// inputs never collide; 0 maps to 0. Changing a constant changes the content of the clips drawn
// with it.
std::uint32_t clipHash(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

void shapeNv12(platform::CapturedImage& image, int width, int height) {
    image.width = width;
    image.height = height;
    image.format = platform::CapturePixelFormat::nv12;
    image.fullRange = false;
    image.changed.reset();
    image.planes.resize(2);
    image.planes[0].stride = image.planes[1].stride = width;
    image.planes[0].bytes.resize(std::size_t(width) * std::size_t(height));
    image.planes[1].bytes.resize(std::size_t(width) * std::size_t(height / 2));
}

// `out` must be another image than `nv12`: its plane 1 is written while the interleaved samples
// are still being read. Luma is copied with its stride, while the two chroma planes are packed
// without padding.
void toI420(const platform::CapturedImage& nv12, platform::CapturedImage& out) {
    out.width = nv12.width;
    out.height = nv12.height;
    out.format = platform::CapturePixelFormat::i420;
    out.fullRange = nv12.fullRange;
    out.planes.resize(3);
    out.planes[0] = nv12.planes[0];
    const int cw = nv12.width / 2, ch = nv12.height / 2;
    const auto& uv = nv12.planes[1];
    for (int c = 0; c < 2; ++c) {
        auto& plane = out.planes[std::size_t(1 + c)];
        plane.stride = cw;
        plane.bytes.resize(std::size_t(cw) * std::size_t(ch));
        for (int y = 0; y < ch; ++y)
            for (int x = 0; x < cw; ++x)
                plane.bytes[std::size_t(y) * std::size_t(cw) + std::size_t(x)] =
                    uv.bytes[std::size_t(y) * std::size_t(uv.stride) + 2 * std::size_t(x) + std::size_t(c)];
    }
}

// Sizes are rounded down to even, and text grows in whole steps with the height: scale is 1 at
// 1080 rows and 2 at 2160.
DesktopClip::DesktopClip(int width, int height) : width_(width & ~1), height_(height & ~1) {
    const int scale = std::max(1, height_ / 1080);

    background_.width = width_;
    background_.height = height_;
    background_.luma.resize(std::size_t(width_) * height_);
    background_.chroma.resize(std::size_t(width_) * height_ / 2);
    for (int y = 0; y < height_; ++y)
        for (int x = 0; x < width_; ++x)
            background_.luma[std::size_t(y) * width_ + x] =
                clampByte(60 + 80.0 * (double(x) / width_ * 0.6 + double(y) / height_ * 0.4));
    for (int y = 0; y < height_ / 2; ++y)
        for (int x = 0; x < width_ / 2; ++x) {
            background_.chroma[std::size_t(y) * width_ + 2 * x] = clampByte(150 + 20.0 * y / (height_ / 2));
            background_.chroma[std::size_t(y) * width_ + 2 * x + 1] = clampByte(110 + 15.0 * x / (width_ / 2));
        }

    panelX_ = (width_ / 20) & ~1;
    panelY_ = (height_ / 25) & ~1;
    panelW_ = (width_ * 11 / 20) & ~1;
    panelH_ = (height_ * 22 / 25) & ~1;
    page_.width = panelW_;
    page_.height = panelH_ * 4;
    page_.luma.resize(std::size_t(page_.width) * page_.height);
    page_.chroma.resize(std::size_t(page_.width) * page_.height / 2);
    writeText(page_.luma, page_.chroma, page_.width, 0, 0, page_.width, page_.height, scale, {235, 128, 128}, 1);

    window_.width = (width_ * 7 / 20) & ~1;
    window_.height = (height_ * 2 / 5) & ~1;
    const int w = window_.width, h = window_.height;
    window_.luma.assign(std::size_t(w) * h, 0);
    window_.chroma.assign(std::size_t(w) * h / 2, 128);
    const int title = (28 * scale) & ~1;
    for (int y = 0; y < title; ++y)
        for (int x = 0; x < w; ++x) window_.luma[std::size_t(y) * w + x] = clampByte(90 + 50.0 * y / title);
    for (int y = 0; y < title / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            window_.chroma[std::size_t(y) * w + 2 * x] = 175;
            window_.chroma[std::size_t(y) * w + 2 * x + 1] = 105;
        }
    writeText(window_.luma, window_.chroma, w, 0, title, w / 2, h - title, scale, {245, 128, 128}, 2);
    // A photograph: smooth shapes with some fine detail.
    for (int y = title; y < h; ++y)
        for (int x = w / 2; x < w; ++x) {
            // u and v run from 0 to 1 across the picture, so the large shapes grow with it, while
            // the 0.9 and 0.7 terms count pixels and stay equally fine at any size. The sum lies
            // between 48 and 192.
            const double u = double(x - w / 2) / (w / 2), v = double(y - title) / (h - title);
            window_.luma[std::size_t(y) * w + x] =
                clampByte(120 + 60 * std::sin(u * 7 + v * 3) * std::cos(v * 5) + 12 * std::sin(x * 0.9) * std::sin(y * 0.7));
        }
    for (int y = title / 2; y < h / 2; ++y)
        for (int x = w / 4; x < w / 2; ++x) {
            const double u = double(x - w / 4) / (w / 4), v = double(y - title / 2) / (h / 2 - title / 2);
            window_.chroma[std::size_t(y) * w + 2 * x] = clampByte(128 + 40 * std::sin(u * 4));
            window_.chroma[std::size_t(y) * w + 2 * x + 1] = clampByte(128 + 40 * std::cos(v * 3 + u));
        }
    for (int x = 0; x < w; ++x) window_.luma[x] = window_.luma[std::size_t(h - 1) * w + x] = 30;
    for (int y = 0; y < h; ++y) window_.luma[std::size_t(y) * w] = window_.luma[std::size_t(y) * w + w - 1] = 30;
}

// Copies `rows` rows of the layer from srcY on, cut to the image. Rounding to even keeps U and V
// from swapping places; the caller must keep srcY + rows within the layer, as only the target is
// checked. With x = -10 and a layer 672 wide, left is 0 and 662 bytes are copied from column 10.
void DesktopClip::blit(const Layer& layer, int srcY, int rows, int x, int y, platform::CapturedImage& image) {
    x &= ~1;
    y &= ~1;
    srcY &= ~1;
    const int left = std::max(x, 0), right = std::min(x + layer.width, image.width);
    if (left >= right) return;
    const int w = right - left;
    for (int r = 0; r < rows; ++r) {
        const int dy = y + r;
        if (dy < 0 || dy >= image.height) continue;
        std::memcpy(image.planes[0].bytes.data() + std::size_t(dy) * image.planes[0].stride + left,
                    layer.luma.data() + std::size_t(srcY + r) * layer.width + (left - x), std::size_t(w));
    }
    for (int r = 0; r < rows / 2; ++r) {
        const int dy = y / 2 + r;
        if (dy < 0 || dy >= image.height / 2) continue;
        std::memcpy(image.planes[1].bytes.data() + std::size_t(dy) * image.planes[1].stride + left,
                    layer.chroma.data() + std::size_t(srcY / 2 + r) * layer.width + (left - x), std::size_t(w));
    }
}

void DesktopClip::draw(int index, platform::CapturedImage& image) const {
    image.width = width_;
    image.height = height_;
    image.format = platform::CapturePixelFormat::nv12;
    image.fullRange = false;
    image.planes.resize(2);
    image.planes[0].stride = image.planes[1].stride = width_;
    image.planes[0].bytes.resize(std::size_t(width_) * height_);
    image.planes[1].bytes.resize(std::size_t(width_) * height_ / 2);

    const int scale = std::max(1, height_ / 1080);
    // The background covers every pixel, which wipes out what a reused image still held.
    blit(background_, 0, height_, 0, 0, image);
    // The index must not be negative. The remainder keeps the panel inside the strip: at 1920x1080
    // it is 950 rows of 3800, so scrolling restarts after 950 frames. blit() rounds odd offsets
    // down, so the steps there alternate between 2 and 4 rows.
    const int scroll = (index * 3 * scale) % (page_.height - panelH_);
    blit(page_, scroll, panelH_, panelX_, panelY_, image);
    const double t = index;
    // The left edge swings between 0.25 and 0.65 of the width; with the window 0.35 wide, it just
    // reaches the right side.
    const int wx = int(width_ * 0.45 + width_ * 0.2 * std::sin(t * 0.031));
    const int wy = int(height_ * 0.35 + height_ * 0.2 * std::cos(t * 0.023));
    blit(window_, 0, window_.height, wx, wy, image);
}

std::shared_ptr<const platform::CapturedImage> DesktopClip::frame(int index) const {
    auto image = std::make_shared<platform::CapturedImage>();
    draw(index, *image);
    return image;
}

}  // namespace tolvane::testing
