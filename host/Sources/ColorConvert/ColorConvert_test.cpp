// The colour conversion against libswscale (within 1 per sample), every row
// kernel against the scalar rule (byte for byte), and nothing read or
// written outside the picture's rows.

#include "ColorConvert/ColorConvert.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "ColorConvert/color_convert_kernels.h"
#include "ColorConvert/testing/Pictures.h"

namespace tolvane::color {
namespace {

using testing::Scene;

constexpr std::uint8_t guard = 0xA5;

const char* nameOf(Matrix m) {
    return m == Matrix::bt601 ? "601" : m == Matrix::bt709 ? "709" : "2020";
}
const char* nameOf(PixelFormat f) {
    switch (f) {
        case PixelFormat::bgra:
            return "bgra";
        case PixelFormat::bgrx:
            return "bgrx";
        case PixelFormat::rgba:
            return "rgba";
        case PixelFormat::rgbx:
            return "rgbx";
    }
    return "?";
}

// The output planes of a w x h picture in buffers with `pad` bytes after
// every row, starting `offset` bytes in; everything but the samples holds
// `guard`.
struct Output {
    Layout layout;
    int w, h, pad, offset;
    std::vector<std::uint8_t> bytes[3];
    int strides[3] = {0, 0, 0};

    Output(Layout layout, int w, int h, int pad = 0, int offset = 0)
        : layout(layout), w(w), h(h), pad(pad), offset(offset) {
        for (int p = 0; p < planes(); ++p) {
            strides[p] = rowBytes(p) + pad;
            // The 16 extra bytes give a write past the last row somewhere to show up even when
            // `pad` is 0. For 3x5 luma with pad 36 and offset 3 the stride is 39 and the buffer 3
            // + 39 * 5 + 16 = 214 bytes.
            bytes[p].assign(std::size_t(offset) + std::size_t(strides[p]) * std::size_t(rows(p)) + 16, guard);
        }
    }
    int planes() const { return layout == Layout::nv12 ? 2 : 3; }
    int chromaWidth() const { return (w + 1) / 2; }
    // NV12 rounds up to whole Cb, Cr pairs, so an odd width needs one byte more than the luma row:
    // width 3 gives 4 bytes, against 2 in each I420 chroma plane.
    int rowBytes(int p) const { return p == 0 ? w : layout == Layout::nv12 ? 2 * chromaWidth() : chromaWidth(); }
    int rows(int p) const { return p == 0 ? h : (h + 1) / 2; }

    // The pointers lead into `bytes`, so they hold only while this Output lives and its vectors
    // are not resized.
    Target target() {
        Target t;
        t.layout = layout;
        for (int p = 0; p < planes(); ++p) {
            t.planes[p] = bytes[p].data() + offset;
            t.strides[p] = strides[p];
        }
        return t;
    }
    // Here `x` counts bytes within a row of plane `p`, not pixels; sample() does the mapping for
    // interleaved chroma.
    std::uint8_t at(int p, int x, int y) const {
        return bytes[p][std::size_t(offset) + std::size_t(y) * std::size_t(strides[p]) + std::size_t(x)];
    }
    // Sample `x`, `y` of component c (0 Y, 1 Cb, 2 Cr).
    std::uint8_t sample(int c, int x, int y) const {
        if (c == 0) return at(0, x, y);
        // Cb of column x lies at byte 2x and Cr at 2x + 1. In I420 the component number is also
        // the plane number.
        if (layout == Layout::nv12) return at(1, 2 * x + (c - 1), y);
        return at(c, x, y);
    }
    // The first byte outside the samples that is not `guard`, described.
    std::string brokenGuard() const {
        for (int p = 0; p < planes(); ++p)
            for (std::size_t i = 0; i < bytes[p].size(); ++i) {
                const long rel = long(i) - offset;
                // The sign test has to come first. Division truncates toward zero, so with stride
                // 39 a leading byte at rel -3 gives row 0 and column -3, which the other two tests
                // would take for a sample. The trailing bytes drop out by row: rel 195 is row 5 of
                // 5.
                const bool inside = rel >= 0 && rel / strides[p] < rows(p) && rel % strides[p] < rowBytes(p);
                if (!inside && bytes[p][i] != guard) return "plane " + std::to_string(p) + " byte " + std::to_string(i);
            }
        return "";
    }
};

// The largest difference to the reference, with where it is.
std::string worst(const Output& out, const testing::Planes420& ref, int& largest) {
    // Reset here, so the caller gets 0 and an empty description when the pictures are identical.
    largest = 0;
    std::ostringstream where;
    const int cw = (ref.width + 1) / 2, ch = (ref.height + 1) / 2;
    for (int c = 0; c < 3; ++c) {
        const int pw = c == 0 ? ref.width : cw, ph = c == 0 ? ref.height : ch;
        const auto& plane = c == 0 ? ref.y : c == 1 ? ref.u : ref.v;
        for (int y = 0; y < ph; ++y)
            for (int x = 0; x < pw; ++x) {
                // The reference planes are indexed without row padding, their stride being the
                // plane's own width, while sample() applies the strides and offset of the output.
                // Both must describe a picture of the same size, as the loops run over the
                // reference's.
                const int d = std::abs(int(out.sample(c, x, y)) - int(plane[std::size_t(y) * pw + x]));
                // Strictly greater, so among equal differences the first one met is the one
                // described.
                if (d > largest) {
                    largest = d;
                    where.str("");
                    where << "component " << c << " at " << x << "," << y << ": " << int(out.sample(c, x, y))
                          << " against " << int(plane[std::size_t(y) * pw + x]);
                }
            }
    }
    return where.str();
}

struct Size {
    int w, h;
};

// The loops make 3 * 2 * 4 * 8 * 4 * 2 = 1536 pictures, and each is converted into two layouts by
// two routes. The libswscale reference is computed once per picture and serves all four outputs,
// since sample() hides the layout.
TEST(ColorConvert, MatchesLibswscaleWithinOneForEveryMatrixRangeAndLayout) {
    // Odd sizes, sizes around the kernels' steps, a wide picture of few rows.
    const Size sizes[] = {{1, 1}, {2, 2}, {3, 5}, {31, 7}, {64, 16}, {66, 3}, {129, 9}, {1921, 4}};
    const Scene scenes[] = {Scene::gradient, Scene::desktop, Scene::bars, Scene::noise};
    // Counted up before each picture, so no two share a seed, yet every run uses the same ones and
    // a failure can be repeated.
    std::uint32_t seed = 1;
    for (Matrix matrix : {Matrix::bt601, Matrix::bt709, Matrix::bt2020})
        for (Range range : {Range::limited, Range::full})
            for (PixelFormat format : {PixelFormat::bgrx, PixelFormat::bgra, PixelFormat::rgbx, PixelFormat::rgba})
                for (Size size : sizes)
                    for (Scene scene : scenes)
                        for (const auto& [pad, offset] : {std::pair{0, 0}, std::pair{36, 3}}) {
                            // Padded rows, and the source and planes at odd addresses.
                            const int stride = size.w * 4 + pad;
                            const auto pixels = testing::picture(scene, size.w, size.h, stride, format, ++seed);
                            // Puts `offset` bytes in front of the pixels to shift their address.
                            // `source` points into this buffer, which therefore has to outlive the
                            // conversions below.
                            std::vector<std::uint8_t> held(static_cast<std::size_t>(offset));
                            held.insert(held.end(), pixels.begin(), pixels.end());
                            const Source source{held.data() + offset, stride, size.w, size.h, format};
                            const auto reference = testing::swscaleReference(source, matrix, range);
                            for (Layout layout : {Layout::nv12, Layout::i420}) {
                                const std::string what = std::string(nameOf(matrix)) +
                                                         (range == Range::full ? " full " : " limited ") +
                                                         (layout == Layout::nv12 ? "nv12 " : "i420 ") + nameOf(format) +
                                                         " " + testing::nameOf(scene) + " " + std::to_string(size.w) +
                                                         "x" + std::to_string(size.h) + " pad " + std::to_string(pad) +
                                                         " offset " + std::to_string(offset);
                                // The kernel the host runs, and the scalar rule all kernels follow.
                                for (bool scalar : {false, true}) {
                                    // A new Output for each route, so samples left by the first
                                    // conversion cannot make the second one pass.
                                    Output out(layout, size.w, size.h, pad, offset);
                                    const bool ok = scalar
                                                        ? convertWith(Isa::scalar, source, out.target(), matrix, range)
                                                        : convert(source, out.target(), matrix, range);
                                    ASSERT_TRUE(ok) << what;
                                    int largest = 0;
                                    // Has to run before the assertion, as it fills `largest`.
                                    const std::string where = worst(out, reference, largest);
                                    ASSERT_LE(largest, 1) << what << (scalar ? " scalar" : "") << ": " << where;
                                    ASSERT_EQ(out.brokenGuard(), "") << what;
                                }
                            }
                        }
}

// Equality is exact here, without the tolerance granted against libswscale, because the vector
// kernels do the same integer arithmetic as the scalar one.
TEST(ColorConvert, EveryKernelGivesTheBytesOfTheScalarRule) {
    // The widths lie around the steps of 16 and 32 pixels to reach each path of the kernels. At
    // width 47 the SSSE3 kernel takes steps at 0 and 16, one moved back to 30, then pixel 46 by
    // the scalar rule; width 15 is scalar throughout. Heights 1, 2 and 3 give a lone row, a pair,
    // and a pair followed by a lone row.
    std::vector<Size> sizes;
    for (int w : {1, 2, 3, 14, 15, 16, 17, 18, 31, 32, 33, 34, 47, 63, 64, 65, 66, 100, 1919, 1920})
        for (int h : {1, 2, 3}) sizes.push_back({w, h});
    std::uint32_t seed = 100;
    for (Isa isa : {Isa::ssse3, Isa::avx2}) {
        // convertWith() returns false for a kernel the processor lacks, which would fail the
        // assertion below, so such a kernel is passed over.
        if (!supported(isa)) {
            std::printf("skipping %s: not supported here\n", name(isa));
            continue;
        }
        // Two formats are enough, as the coefficients depend only on whether blue or red comes
        // first, not on how the fourth byte is named.
        for (Matrix matrix : {Matrix::bt601, Matrix::bt709, Matrix::bt2020})
            for (Range range : {Range::limited, Range::full})
                for (PixelFormat format : {PixelFormat::bgrx, PixelFormat::rgba})
                    for (Layout layout : {Layout::nv12, Layout::i420})
                        for (Size size : sizes) {
                            const int stride = size.w * 4 + 8;
                            const auto pixels = testing::picture(Scene::noise, size.w, size.h, stride, format, ++seed);
                            const Source source{pixels.data(), stride, size.w, size.h, format};
                            Output got(layout, size.w, size.h, 5), expected(layout, size.w, size.h, 5);
                            ASSERT_TRUE(convertWith(isa, source, got.target(), matrix, range));
                            ASSERT_TRUE(convertWith(Isa::scalar, source, expected.target(), matrix, range));
                            // Whole buffers are compared, padding included, so a byte that only
                            // the vector kernel writes between rows fails the test too.
                            for (int p = 0; p < got.planes(); ++p)
                                ASSERT_EQ(got.bytes[p], expected.bytes[p])
                                    << name(isa) << " " << nameOf(matrix) << " " << int(range) << " layout "
                                    << int(layout) << " " << size.w << "x" << size.h << " plane " << p;
                        }
    }
}

// choose() takes the processor's features as arguments, so each fallback can be checked on any
// machine. What best() returns depends on the machine, hence only the check that it is supported.
TEST(ColorConvert, AProcessorWithoutAvx2FallsBackToSsse3ThenToPlainCode) {
    EXPECT_EQ(choose(true, true), Isa::avx2);
    EXPECT_EQ(choose(false, true), Isa::ssse3);
    EXPECT_EQ(choose(false, false), Isa::scalar);
    EXPECT_TRUE(supported(best()));
    EXPECT_EQ(kernel(Isa::scalar), &rowPairScalar);
}

TEST(ColorConvert, TheFourthByteOfAPixelChangesNothing) {
    // Both sizes are odd so that vector steps and the scalar remainder both take part: with AVX2,
    // steps at 0 and 32, one moved back to 44, then pixel 76 alone.
    const int w = 77, h = 9, stride = w * 4;
    auto pixels = testing::picture(Scene::desktop, w, h, stride, PixelFormat::bgra, 5);
    auto opaque = pixels;
    // Offsets 3, 7, 11 and so on are the fourth bytes only because the rows have no padding; a
    // stride that is no multiple of 4 would shift them from row to row.
    for (std::size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
    for (Matrix matrix : {Matrix::bt601, Matrix::bt709})
        for (Layout layout : {Layout::nv12, Layout::i420}) {
            Output a(layout, w, h), b(layout, w, h);
            // The two calls differ in the fourth bytes and in the format named, bgra against bgrx,
            // so neither may influence the output.
            ASSERT_TRUE(convert({pixels.data(), stride, w, h, PixelFormat::bgra}, a.target(), matrix, Range::limited));
            ASSERT_TRUE(convert({opaque.data(), stride, w, h, PixelFormat::bgrx}, b.target(), matrix, Range::limited));
            for (int p = 0; p < a.planes(); ++p) EXPECT_EQ(a.bytes[p], b.bytes[p]) << nameOf(matrix) << " plane " << p;
        }
}

TEST(ColorConvert, RefusesWhatItCannotConvertAndWritesNothing) {
    const int w = 20, h = 6;
    const auto pixels = testing::picture(Scene::gradient, w, h, w * 4, PixelFormat::bgrx, 9);
    // Each case spoils one property of an otherwise valid call, so a refusal can be put down to
    // that property. The lambdas capture nothing, which lets them convert to a plain function
    // pointer.
    struct Case {
        const char* what;
        void (*spoil)(Source&, Target&);
    };
    // The short strides miss by the least that matters at width 20: 79 source bytes hold 19 whole
    // pixels, 19 NV12 chroma bytes hold 9 pairs of the 10 needed, and an I420 chroma row gets 9
    // bytes instead of 10.
    const Case cases[] = {
        {"no pixels", [](Source& s, Target&) { s.pixels = nullptr; }},
        {"no width", [](Source& s, Target&) { s.width = 0; }},
        {"a negative height", [](Source& s, Target&) { s.height = -2; }},
        {"rows shorter than the width", [](Source& s, Target&) { s.stride = s.width * 4 - 1; }},
        {"a luma row too short", [](Source& s, Target& t) { t.strides[0] = s.width - 1; }},
        {"a chroma row too short",
         [](Source& s, Target& t) { t.strides[1] = t.layout == Layout::nv12 ? s.width - 1 : s.width / 2 - 1; }},
        {"no chroma plane", [](Source&, Target& t) { t.planes[1] = nullptr; }},
    };
    for (const Case& c : cases)
        for (Layout layout : {Layout::nv12, Layout::i420})
            for (Matrix matrix : {Matrix::bt601, Matrix::bt709}) {
                Output out(layout, w, h, 4);
                Source source{pixels.data(), w * 4, w, h, PixelFormat::bgrx};
                // A copy, so spoiling its pointers and strides leaves the buffers of `out` intact
                // for the count below.
                Target target = out.target();
                c.spoil(source, target);
                EXPECT_FALSE(convert(source, target, matrix, Range::limited)) << c.what;
                EXPECT_FALSE(convertWith(Isa::scalar, source, target, matrix, Range::limited)) << c.what;
                // Counts the guard over the entire buffer, sample area included, since a refused
                // call may not write even where samples belong. brokenGuard() would overlook those
                // bytes.
                for (int p = 0; p < out.planes(); ++p)
                    EXPECT_EQ(std::count(out.bytes[p].begin(), out.bytes[p].end(), guard),
                              std::ptrdiff_t(out.bytes[p].size()))
                        << c.what;
            }
    // Checked apart from the table because only I420 needs a third plane; for NV12 a null
    // planes[2] is normal and the call would succeed.
    Output out(Layout::i420, w, h);
    Target target = out.target();
    target.planes[2] = nullptr;
    EXPECT_FALSE(convert({pixels.data(), w * 4, w, h, PixelFormat::bgrx}, target, Matrix::bt709, Range::full));
}

}  // namespace
}  // namespace tolvane::color
