#pragma once
// The row kernels of the colour conversion, for the converter itself, its
// tests and its benchmarks. Users of the conversion include ColorConvert.h.
//
// One call converts two rows of 4-byte pixels into two rows of luma and one
// row of chroma at half width (4:2:0): each chroma sample is made from the
// sum of a 2x2 block of pixels. Every kernel produces the same bytes as the
// scalar one, which states the arithmetic:
//
//   Y = (y[0] * p0 + y[1] * p1 + y[2] * p2 + yAdd) >> 8
//   U = (u[0] * s0 + u[1] * s1 + u[2] * s2 + cAdd) >> 17  (s: sums of 4 pixels)
//   V likewise with v[]
//
// clamped to 0..255, where p0..p2 are the first three bytes of a pixel in
// memory order (the fourth, alpha or unused, has no weight). Luma weights
// are scaled by 2^8 (each within 0..255, their sum at most 256), chroma
// weights by 2^15.

#include <cstdint>

#include "ColorConvert/ColorConvert.h"

namespace tolvane::color {

struct Coefficients {
    std::int16_t y[4] = {};
    std::int16_t u[4] = {};
    std::int16_t v[4] = {};
    std::int32_t yAdd = 0;
    std::int32_t cAdd = 0;
};

// The weights of `matrix` and `range` for pixels in `format`, rounded so
// that grey stays grey (the chroma weights of each row sum to 0), white
// reaches the top of the range, and the rounding of the luma weights moves
// no luma value by more than 0.6.
Coefficients coefficients(Matrix matrix, Range range, PixelFormat format);

// Instruction sets a row kernel can use.
enum class Isa { scalar, ssse3, avx2 };

const char* name(Isa isa);
// Whether this processor runs it.
bool supported(Isa isa);
// The fastest kernel on a processor with (or without) these features.
Isa choose(bool hasAvx2, bool hasSsse3);
// The fastest kernel this processor runs; chosen once.
Isa best();

// Two source rows (the same row twice for the last row of an odd height)
// into `y0` and `y1` (which may be the same row) and one chroma row: U and
// V interleaved at `u` when `v` is null (NV12), else U at `u` and V at `v`
// (I420). `width` pixels; an odd last pixel makes its chroma from itself.
// Reads exactly `width` pixels of each source row and writes exactly
// `width` luma bytes and (width + 1) / 2 chroma samples.
using RowPairFn = void (*)(const std::uint8_t* src0, const std::uint8_t* src1, int width, const Coefficients& k,
                           std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v);

void rowPairScalar(const std::uint8_t* src0, const std::uint8_t* src1, int width, const Coefficients& k,
                   std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v);
void rowPairSsse3(const std::uint8_t* src0, const std::uint8_t* src1, int width, const Coefficients& k,
                  std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v);
void rowPairAvx2(const std::uint8_t* src0, const std::uint8_t* src1, int width, const Coefficients& k, std::uint8_t* y0,
                 std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v);

RowPairFn kernel(Isa isa);

// The conversion with the row kernel of `isa` (which must be supported;
// false otherwise).
bool convertWith(Isa isa, const Source& source, const Target& target, Matrix matrix, Range range);

}  // namespace tolvane::color
