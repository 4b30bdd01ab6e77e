/*
 * Draws a test pointer, measures how close decoded luma is to its source, and finds blocks in
 * which two captures differ. Both lumaPsnr() overloads go through psnrWithin(), which cuts
 * rectangles to the pictures, so the results of pointerRect() and changedBlocks() can be passed as
 * its area directly. Right and bottom edges are exclusive.
 */
#include "HostCore/Media/testing/PictureChecks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tolvane::testing {

// A staircase: row 5 covers columns 0 to 5, with 0 and 5 black; from row 16 on the width stays at
// 16. Chroma is left alone, so the pointer takes on the tint beneath it.
void drawPointer(platform::CapturedImage& image, int x, int y) {
    auto& luma = image.planes[0];
    for (int row = 0; row < 24; ++row)
        for (int col = 0; col < 16 && col <= row; ++col) {
            const int px = x + col, py = y + row;
            if (px < 0 || py < 0 || px >= image.width || py >= image.height) continue;
            const bool edge = col == 0 || col == row || row == 23;
            luma.bytes[std::size_t(py) * std::size_t(luma.stride) + std::size_t(px)] = edge ? 16 : 235;
        }
}

platform::PictureRect pointerRect(int x, int y) { return {x, y, x + 16, y + 24}; }

namespace {

double psnrWithin(const DecodedPicture& decoded, const platform::CapturedImage& source,
                  const std::vector<platform::PictureRect>& area, int rowStep) {
    const int w = std::min(decoded.width, source.width), h = std::min(decoded.height, source.height);
    const auto& plane = source.planes[0];
    double squared = 0, samples = 0;
    for (const auto& r : area) {
        const int x0 = std::max(r.left, 0), x1 = std::min(r.right, w);
        for (int y = std::max(r.top, 0); y < std::min(r.bottom, h); y += rowStep) {
            const std::uint8_t* a = decoded.planes[0] + std::ptrdiff_t(y) * decoded.strides[0];
            const std::uint8_t* b = plane.bytes.data() + std::size_t(y) * std::size_t(plane.stride);
            std::int64_t row = 0;
            for (int x = x0; x < x1; ++x) {
                const int e = int(a[x]) - int(b[x]);
                row += e * e;
            }
            squared += double(row);
            samples += std::max(x1 - x0, 0);
        }
    }
    // Equal pictures would divide by zero below, hence the fixed value. If every sample is off by
    // 1, the result is 20 * log10(255), about 48.1 dB.
    if (samples <= 0 || squared <= 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * samples / squared);
}

}  // namespace

double lumaPsnr(const DecodedPicture& decoded, const platform::CapturedImage& source, int rowStep) {
    // A step of 0 would never leave the row loop.
    return psnrWithin(decoded, source, {{0, 0, decoded.width, decoded.height}}, std::max(rowStep, 1));
}

double lumaPsnr(const DecodedPicture& decoded, const platform::CapturedImage& source,
                const std::vector<platform::PictureRect>& area) {
    return psnrWithin(decoded, source, area, 1);
}

std::vector<platform::PictureRect> changedBlocks(const platform::CapturedImage& before,
                                                 const platform::CapturedImage& after) {
    std::vector<platform::PictureRect> out;
    const int w = after.width, h = after.height;
    const auto differs = [&](int bx, int by) {
        const int x0 = bx * 16, x1 = std::min(x0 + 16, w), y0 = by * 16, y1 = std::min(y0 + 16, h);
        for (int plane = 0; plane < 2; ++plane) {
            const auto& a = before.planes[std::size_t(plane)];
            const auto& b = after.planes[std::size_t(plane)];
            // Luma rows 16 to 31 belong to chroma rows 8 to 15. The byte columns are the same in
            // both planes, since a U, V pair takes two bytes for two pixels.
            const int rows0 = plane == 0 ? y0 : y0 / 2, rows1 = plane == 0 ? y1 : (y1 + 1) / 2;
            for (int y = rows0; y < rows1; ++y)
                if (std::memcmp(a.bytes.data() + std::size_t(y) * std::size_t(a.stride) + std::size_t(x0),
                                b.bytes.data() + std::size_t(y) * std::size_t(b.stride) + std::size_t(x0),
                                std::size_t(x1 - x0)) != 0)
                    return true;
        }
        return false;
    };
    for (int by = 0; by * 16 < h; ++by) {
        int runStart = -1;
        for (int bx = 0; bx * 16 <= w; ++bx) {
            const bool changed = bx * 16 < w && differs(bx, by);
            if (changed && runStart < 0) runStart = bx;
            if (!changed && runStart >= 0) {
                // bx is the first unchanged block after the run, so blocks 3 to 5 of block row 2
                // give {48, 32, 96, 48}. The bottom is cut to the height: at 1080 rows the last
                // block row is 8 high.
                out.push_back({runStart * 16, by * 16, std::min(bx * 16, w), std::min(by * 16 + 16, h)});
                runStart = -1;
            }
        }
    }
    return out;
}

}  // namespace tolvane::testing
