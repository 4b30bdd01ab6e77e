/*
 * Checks a picture and its target planes, then feeds the rows two at a time to a row kernel, which
 * fills up to two luma rows and the one chroma row they share.
 */
#include "ColorConvert/ColorConvert.h"

#include "ColorConvert/color_convert_kernels.h"

#include <cstddef>

namespace tolvane::color {

namespace {

bool valid(const Source& s, const Target& t) {
    if (!s.pixels || s.width <= 0 || s.height <= 0) return false;
    // Dividing the stride avoids overflow in width * 4, and negating after the division avoids it
    // for the lowest int. Width 20 with stride 79 gives 19 and is refused.
    if ((s.stride < 0 ? -(s.stride / 4) : s.stride / 4) < s.width) return false;
    const int chromaWidth = (s.width + 1) / 2;
    if (!t.planes[0] || t.strides[0] < s.width || !t.planes[1]) return false;
    if (t.layout == Layout::nv12) return t.strides[1] / 2 >= chromaWidth;
    return t.planes[2] && t.strides[1] >= chromaWidth && t.strides[2] >= chromaWidth;
}

}  // namespace

bool convertWith(Isa isa, const Source& s, const Target& t, Matrix matrix, Range range) {
    if (!valid(s, t) || !supported(isa)) return false;
    const Coefficients k = coefficients(matrix, range, s.format);
    const RowPairFn row = kernel(isa);
    const bool nv12 = t.layout == Layout::nv12;
    for (int y = 0; y < s.height; y += 2) {
        const bool pair = y + 1 < s.height;
        const std::uint8_t* a = s.pixels + std::ptrdiff_t(y) * s.stride;
        std::uint8_t* y0 = t.planes[0] + std::size_t(y) * std::size_t(t.strides[0]);
        const int c = y / 2;
        // At an odd height the last row serves as both rows: its luma is written twice to the same
        // place and chroma averages it alone.
        row(a, pair ? a + s.stride : a, s.width, k, y0, pair ? y0 + t.strides[0] : y0,
            t.planes[1] + std::size_t(c) * std::size_t(t.strides[1]),
            nv12 ? nullptr : t.planes[2] + std::size_t(c) * std::size_t(t.strides[2]));
    }
    return true;
}

bool convert(const Source& source, const Target& target, Matrix matrix, Range range) {
    return convertWith(best(), source, target, matrix, range);
}

}  // namespace tolvane::color
