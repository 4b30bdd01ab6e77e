#pragma once
// Pictures of 4-byte pixels for the colour conversion's tests and
// benchmarks, and libswscale's conversion of them as the reference.

#include <cstdint>
#include <string>
#include <vector>

#include "ColorConvert/ColorConvert.h"

namespace tolvane::color::testing {

enum class Scene {
    gradient,  // smooth ramps in every channel
    desktop,   // a light page of dark text lines, a window with a title bar and edges
    bars,      // saturated primaries, black and white in columns
    noise,     // every byte random
};
std::string nameOf(Scene scene);

// A `width` x `height` picture of `scene` in rows of `stride` bytes (the
// padding after each row filled with junk), its unused fourth byte random.
// Exactly stride * (height - 1) + width * 4 bytes: a read past the last
// pixel leaves the allocation.
std::vector<std::uint8_t> picture(Scene scene, int width, int height, int stride, PixelFormat format,
                                  std::uint32_t seed);

// libswscale's I420 of the picture, chroma averaged over 2x2 blocks (area
// filter, accurate rounding): planes of width x height and
// ((width + 1) / 2) x ((height + 1) / 2), no padding. An odd width or
// height is converted with its last column or row repeated, then cropped.
struct Planes420 {
    int width = 0, height = 0;
    std::vector<std::uint8_t> y, u, v;
};
Planes420 swscaleReference(const Source& source, Matrix matrix, Range range);

}  // namespace tolvane::color::testing
