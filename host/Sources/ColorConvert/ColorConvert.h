#pragma once
// Colour conversion of a picture of 4-byte pixels, as a screen capture hands
// it over, into 8-bit YCbCr 4:2:0 at the same size: NV12 (a luma plane and
// one plane of interleaved Cb, Cr) or I420 (three planes), with the BT.601,
// BT.709 or BT.2020 matrix in limited (video) or full range. Each chroma
// sample is the average of its 2x2 block of pixels; at an odd width or
// height the last column or row stands in for its missing neighbour.
//
// One pass over the picture on the calling thread, no allocation, through
// this library's row kernels (AVX2 or SSSE3 as the processor allows, else
// plain C++); every sample within 1 of libswscale's (area-averaged chroma,
// accurate rounding), which the tests hold it to. Exactly `width` pixels
// of every source row are read and exactly the picture's samples written,
// whatever the strides; the bytes between rows are left alone.
// Thread-safe: no state besides the kernel chosen once per process.

#include <cstdint>

namespace tolvane::color {

// Byte order of a pixel in memory; the fourth byte (alpha or unused) is
// ignored: the picture is taken as opaque.
enum class PixelFormat { bgra, bgrx, rgba, rgbx };
enum class Matrix { bt601, bt709, bt2020 };
enum class Range { limited, full };
enum class Layout { nv12, i420 };

struct Source {
    const std::uint8_t* pixels = nullptr;
    // Bytes from one row to the next, at least width * 4; negative for a
    // picture stored bottom row first (`pixels` at its top row).
    int stride = 0;
    int width = 0;
    int height = 0;
    PixelFormat format = PixelFormat::bgrx;
};

// NV12: planes[0] luma (width x height), planes[1] Cb Cr interleaved
// ((width + 1) / 2 pairs a row, (height + 1) / 2 rows). I420: planes[1] Cb
// and planes[2] Cr, (width + 1) / 2 x (height + 1) / 2 each.
struct Target {
    Layout layout = Layout::nv12;
    std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    int strides[3] = {0, 0, 0};
};

// False, with nothing written, when a pointer is missing, a size is not
// positive or a stride is too small for its row.
bool convert(const Source& source, const Target& target, Matrix matrix, Range range);

}  // namespace tolvane::color
