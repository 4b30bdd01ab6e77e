// Row kernels of the colour conversion. The vector ones work on the bytes
// as loaded. Luma: one multiply-add of unsigned weights with the bytes less
// 128 (as signed bytes) gives two weighted pairs per pixel in 16 bits, a
// horizontal add joins them, and the 128s come back with the rounding
// constant (16-bit sums that wrap, exact since the true sum fits 0..65535).
// Chroma: a byte shuffle puts the same channel of two neighbouring pixels
// side by side, a multiply-add with ones sums them, the two rows are added,
// and the 2x2 sums are weighed in 32 bits. Every step is the scalar rule's
// integer arithmetic, so every kernel yields the same bytes.
//
// A kernel of W pixels a step covers whole steps; a remainder is covered by
// converting the last W pixels of the even part again (the same bytes come
// out), so nothing outside a row is read or written. Rows shorter than one
// step, and the last pixel of an odd width, go to the scalar rule. The
// functions carry target attributes, so the rest of the build needs no
// vector flags; best() only picks a kernel the processor runs.

#include "ColorConvert/color_convert_kernels.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TOLVANE_COLOR_X86 1
#endif

namespace tolvane::color {

namespace {

inline std::uint8_t clampByte(std::int32_t v) {
    return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

inline std::uint8_t lumaOf(const std::uint8_t* p, const Coefficients& k) {
    return clampByte((k.y[0] * p[0] + k.y[1] * p[1] + k.y[2] * p[2] + k.yAdd) >> 8);
}

// Pixels [from, width) of the two rows by the scalar rule; `from` is even.
void scalarFrom(int from, const std::uint8_t* src0, const std::uint8_t* src1, int width, const Coefficients& k,
                std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v) {
    for (int x = from; x < width; x += 2) {
        const std::uint8_t* a = src0 + std::size_t(x) * 4;
        const std::uint8_t* c = src1 + std::size_t(x) * 4;
        // The pixel right of the pair, or the last one again at an odd width.
        const bool pair = x + 1 < width;
        const std::uint8_t* b = pair ? a + 4 : a;
        const std::uint8_t* d = pair ? c + 4 : c;
        y0[x] = lumaOf(a, k);
        if (pair) y0[x + 1] = lumaOf(b, k);
        y1[x] = lumaOf(c, k);
        if (pair) y1[x + 1] = lumaOf(d, k);
        const std::int32_t s0 = a[0] + b[0] + c[0] + d[0];
        const std::int32_t s1 = a[1] + b[1] + c[1] + d[1];
        const std::int32_t s2 = a[2] + b[2] + c[2] + d[2];
        const std::uint8_t cb = clampByte((k.u[0] * s0 + k.u[1] * s1 + k.u[2] * s2 + k.cAdd) >> 17);
        const std::uint8_t cr = clampByte((k.v[0] * s0 + k.v[1] * s1 + k.v[2] * s2 + k.cAdd) >> 17);
        const int i = x / 2;
        if (v) {
            u[i] = cb;
            v[i] = cr;
        } else {
            u[2 * i] = cb;
            u[2 * i + 1] = cr;
        }
    }
}

#ifdef TOLVANE_COLOR_X86

// Asks for the source 512 pixels ahead of pixel `x` of both rows, `lines`
// cache lines of each (a step's worth): the hardware's own prefetch alone
// leaves the kernels waiting on memory for a picture larger than the cache
// (measured: a 2160p picture a third faster). A hint past the end of a row
// or of the picture reads nothing and cannot fault.
__attribute__((always_inline)) inline void prefetch(const std::uint8_t* src0, const std::uint8_t* src1, int x,
                                                    int lines) {
    constexpr std::size_t ahead = 512 * 4;
    for (int i = 0; i < lines; ++i) {
        const std::size_t at = std::size_t(x) * 4 + ahead + std::size_t(i) * 64;
        _mm_prefetch(reinterpret_cast<const char*>(src0 + at), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(src1 + at), _MM_HINT_T0);
    }
}

// ---- SSSE3: 4 pixels a vector, 16 pixels a step ----------------------------

struct Weights128 {
    __m128i y;      // luma weights as unsigned bytes, per pixel
    __m128i yAdd;   // the rounding and offset less the 128s, 16 bits
    __m128i flip;   // 0x80 in every byte
    __m128i pairs;  // the same channel of pixels 2i and 2i + 1 side by side
    __m128i ones;   // 1 in every byte
    __m128i u, v;   // chroma weights, 16 bits, per 2x2 sum
    __m128i cAdd;
};

__attribute__((target("ssse3"), always_inline)) inline Weights128 weights128(const Coefficients& k) {
    Weights128 w;
    const std::int32_t yPixel = std::int32_t(k.y[0]) | std::int32_t(k.y[1]) << 8 | std::int32_t(k.y[2]) << 16;
    w.y = _mm_set1_epi32(yPixel);
    w.yAdd = _mm_set1_epi16(std::int16_t(std::uint16_t(k.yAdd + 128 * (k.y[0] + k.y[1] + k.y[2]))));
    w.flip = _mm_set1_epi8(std::int8_t(0x80));
    w.pairs = _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    w.ones = _mm_set1_epi8(1);
    w.u = _mm_setr_epi16(k.u[0], k.u[1], k.u[2], 0, k.u[0], k.u[1], k.u[2], 0);
    w.v = _mm_setr_epi16(k.v[0], k.v[1], k.v[2], 0, k.v[0], k.v[1], k.v[2], 0);
    w.cAdd = _mm_set1_epi32(k.cAdd);
    return w;
}

// Luma of 16 pixels.
__attribute__((target("ssse3"), always_inline)) inline __m128i luma16(const __m128i* p, const Weights128& w) {
    __m128i m[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) m[i] = _mm_maddubs_epi16(w.y, _mm_xor_si128(p[i], w.flip));
    const __m128i a = _mm_srli_epi16(_mm_add_epi16(_mm_hadd_epi16(m[0], m[1]), w.yAdd), 8);
    const __m128i b = _mm_srli_epi16(_mm_add_epi16(_mm_hadd_epi16(m[2], m[3]), w.yAdd), 8);
    return _mm_packus_epi16(a, b);
}

// Cb, Cr, Cb, Cr of the two column pairs of 4 pixels in two rows, 32 bits.
__attribute__((target("ssse3"), always_inline)) inline __m128i chroma4(__m128i p0, __m128i p1, const Weights128& w) {
    const __m128i sums = _mm_add_epi16(_mm_maddubs_epi16(_mm_shuffle_epi8(p0, w.pairs), w.ones),
                                       _mm_maddubs_epi16(_mm_shuffle_epi8(p1, w.pairs), w.ones));
    const __m128i uv = _mm_hadd_epi32(_mm_madd_epi16(sums, w.u), _mm_madd_epi16(sums, w.v));  // U0 U1 V0 V1
    const __m128i shifted = _mm_srai_epi32(_mm_add_epi32(uv, w.cAdd), 17);
    return _mm_shuffle_epi32(shifted, _MM_SHUFFLE(3, 1, 2, 0));  // U0 V0 U1 V1
}

__attribute__((target("ssse3"), always_inline)) inline __m128i bytes16(__m128i a, __m128i b, __m128i c, __m128i d) {
    return _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
}

__attribute__((target("ssse3"), always_inline)) inline void stepSsse3(const std::uint8_t* src0,
                                                                      const std::uint8_t* src1, int x,
                                                                      const Weights128& w, std::uint8_t* y0,
                                                                      std::uint8_t* y1, std::uint8_t* u,
                                                                      std::uint8_t* v) {
    __m128i p0[4], p1[4], uv[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        p0[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src0 + std::size_t(x + 4 * i) * 4));
        p1[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src1 + std::size_t(x + 4 * i) * 4));
    }
    prefetch(src0, src1, x, 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), luma16(p0, w));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), luma16(p1, w));
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) uv[i] = chroma4(p0[i], p1[i], w);
    const __m128i chroma = bytes16(uv[0], uv[1], uv[2], uv[3]);  // U V U V ...
    if (!v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x), chroma);
        return;
    }
    const __m128i split = _mm_shuffle_epi8(chroma, _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), split);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_srli_si128(split, 8));
}

// ---- AVX2: 8 pixels a vector, 32 pixels a step -----------------------------

struct Weights256 {
    __m256i y, yAdd, flip, pairs, ones, u, v, cAdd;  // as in Weights128
};

__attribute__((target("avx2"), always_inline)) inline Weights256 weights256(const Coefficients& k) {
    const Weights128 n = weights128(k);
    Weights256 w;
    w.y = _mm256_broadcastsi128_si256(n.y);
    w.yAdd = _mm256_broadcastsi128_si256(n.yAdd);
    w.flip = _mm256_broadcastsi128_si256(n.flip);
    w.pairs = _mm256_broadcastsi128_si256(n.pairs);
    w.ones = _mm256_broadcastsi128_si256(n.ones);
    w.u = _mm256_broadcastsi128_si256(n.u);
    w.v = _mm256_broadcastsi128_si256(n.v);
    w.cAdd = _mm256_broadcastsi128_si256(n.cAdd);
    return w;
}

// 32 bytes whose 128-bit lanes hold dwords a0 b0 c0 d0 | a1 b1 c1 d1, in the
// order a0 a1 b0 b1 c0 c1 d0 d1.
__attribute__((target("avx2"), always_inline)) inline __m256i inOrder(__m256i packed) {
    return _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Luma of 32 pixels. Per lane the horizontal adds hold pixels 0-3, 8-11 and
// 16-19, 24-27 (4-7, 12-15 and 20-23, 28-31 in the upper lane).
__attribute__((target("avx2"), always_inline)) inline __m256i luma32(const __m256i* p, const Weights256& w) {
    __m256i m[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) m[i] = _mm256_maddubs_epi16(w.y, _mm256_xor_si256(p[i], w.flip));
    const __m256i a = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(m[0], m[1]), w.yAdd), 8);
    const __m256i b = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(m[2], m[3]), w.yAdd), 8);
    return inOrder(_mm256_packus_epi16(a, b));
}

// Cb, Cr of the four column pairs of 8 pixels in two rows, 32 bits, in order.
__attribute__((target("avx2"), always_inline)) inline __m256i chroma8(__m256i p0, __m256i p1, const Weights256& w) {
    const __m256i sums = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(p0, w.pairs), w.ones),
                                          _mm256_maddubs_epi16(_mm256_shuffle_epi8(p1, w.pairs), w.ones));
    const __m256i uv = _mm256_hadd_epi32(_mm256_madd_epi16(sums, w.u), _mm256_madd_epi16(sums, w.v));
    const __m256i shifted = _mm256_srai_epi32(_mm256_add_epi32(uv, w.cAdd), 17);
    return _mm256_shuffle_epi32(shifted, _MM_SHUFFLE(3, 1, 2, 0));
}

__attribute__((target("avx2"), always_inline)) inline void stepAvx2(const std::uint8_t* src0, const std::uint8_t* src1,
                                                                    int x, const Weights256& w, std::uint8_t* y0,
                                                                    std::uint8_t* y1, std::uint8_t* u,
                                                                    std::uint8_t* v) {
    __m256i p0[4], p1[4], uv[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        p0[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src0 + std::size_t(x + 8 * i) * 4));
        p1[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src1 + std::size_t(x + 8 * i) * 4));
    }
    prefetch(src0, src1, x, 2);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), luma32(p0, w));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), luma32(p1, w));
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) uv[i] = chroma8(p0[i], p1[i], w);
    const __m256i chroma = inOrder(
        _mm256_packus_epi16(_mm256_packs_epi32(uv[0], uv[1]), _mm256_packs_epi32(uv[2], uv[3])));  // U V U V ...
    if (!v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + x), chroma);
        return;
    }
    const __m256i lanes =
        _mm256_shuffle_epi8(chroma, _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6,
                                                     8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15));
    const __m256i split = _mm256_permute4x64_epi64(lanes, _MM_SHUFFLE(3, 1, 2, 0));  // U0-15 V0-15
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm256_castsi256_si128(split));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm256_extracti128_si256(split, 1));
}

#endif  // TOLVANE_COLOR_X86

}  // namespace

Coefficients coefficients(Matrix matrix, Range range, PixelFormat format) {
    double kr = 0.299, kb = 0.114;
    if (matrix == Matrix::bt709) {
        kr = 0.2126;
        kb = 0.0722;
    } else if (matrix == Matrix::bt2020) {
        kr = 0.2627;
        kb = 0.0593;
    }
    const bool full = range == Range::full;
    const double ys = full ? 1.0 : 219.0 / 255.0, cs = full ? 1.0 : 224.0 / 255.0;
    // Luma in 2^8ths: R and B rounded up or down, G the rest of the sum that
    // takes white to the top, whichever way moves a value the least.
    const double exact[3] = {ys * kr * 256, ys * (1 - kr - kb) * 256, ys * kb * 256};
    const auto total = static_cast<std::int32_t>(std::lround(ys * 256));
    std::int32_t yr = 0, yg = 0, yb = 0;
    double least = 1e9;
    for (const double r : {std::floor(exact[0]), std::ceil(exact[0])})
        for (const double b : {std::floor(exact[2]), std::ceil(exact[2])}) {
            const double g = total - r - b;
            double up = 0, down = 0;
            for (const double e : {r - exact[0], g - exact[1], b - exact[2]}) (e > 0 ? up : down) += std::abs(e);
            if (std::max(up, down) < least) {
                least = std::max(up, down);
                yr = std::int32_t(r);
                yg = std::int32_t(g);
                yb = std::int32_t(b);
            }
        }
    // Chroma in 2^15ths; G takes what makes grey come out exact.
    const auto q = [](double w) { return static_cast<std::int32_t>(std::lround(w * 32768.0)); };
    const std::int32_t ur = q(-cs * kr / (2 * (1 - kb))), ub = q(cs * 0.5), ug = -(ur + ub);
    const std::int32_t vr = q(cs * 0.5), vb = q(-cs * kb / (2 * (1 - kr))), vg = -(vr + vb);
    const bool bgr = format == PixelFormat::bgra || format == PixelFormat::bgrx;
    auto order = [bgr](std::int16_t* out, std::int32_t r, std::int32_t g, std::int32_t b) {
        out[0] = std::int16_t(bgr ? b : r);
        out[1] = std::int16_t(g);
        out[2] = std::int16_t(bgr ? r : b);
        out[3] = 0;
    };
    Coefficients k;
    order(k.y, yr, yg, yb);
    order(k.u, ur, ug, ub);
    order(k.v, vr, vg, vb);
    k.yAdd = (full ? 0 : 16 << 8) + (1 << 7);
    k.cAdd = (128 << 17) + (1 << 16);
    return k;
}

void rowPairScalar(const std::uint8_t* src0, const std::uint8_t* src1, int width, const Coefficients& k,
                   std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v) {
    scalarFrom(0, src0, src1, width, k, y0, y1, u, v);
}

#ifdef TOLVANE_COLOR_X86

// The even part of the rows in whole steps (the last one moved back over
// pixels already done), the rest by the scalar rule.
__attribute__((target("ssse3"))) void rowPairSsse3(const std::uint8_t* src0, const std::uint8_t* src1, int width,
                                                   const Coefficients& k, std::uint8_t* y0, std::uint8_t* y1,
                                                   std::uint8_t* u, std::uint8_t* v) {
    constexpr int step = 16;
    const int even = width & ~1;
    if (even < step) return scalarFrom(0, src0, src1, width, k, y0, y1, u, v);
    const Weights128 w = weights128(k);
    int x = 0;
    for (; x + step <= even; x += step) stepSsse3(src0, src1, x, w, y0, y1, u, v);
    if (x < even) stepSsse3(src0, src1, even - step, w, y0, y1, u, v);
    if (even < width) scalarFrom(even, src0, src1, width, k, y0, y1, u, v);
}

__attribute__((target("avx2"))) void rowPairAvx2(const std::uint8_t* src0, const std::uint8_t* src1, int width,
                                                 const Coefficients& k, std::uint8_t* y0, std::uint8_t* y1,
                                                 std::uint8_t* u, std::uint8_t* v) {
    constexpr int step = 32;
    const int even = width & ~1;
    if (even < step) return scalarFrom(0, src0, src1, width, k, y0, y1, u, v);
    const Weights256 w = weights256(k);
    int x = 0;
    for (; x + step <= even; x += step) stepAvx2(src0, src1, x, w, y0, y1, u, v);
    if (x < even) stepAvx2(src0, src1, even - step, w, y0, y1, u, v);
    if (even < width) scalarFrom(even, src0, src1, width, k, y0, y1, u, v);
}

#else

void rowPairSsse3(const std::uint8_t* src0, const std::uint8_t* src1, int width, const Coefficients& k,
                  std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v) {
    rowPairScalar(src0, src1, width, k, y0, y1, u, v);
}

void rowPairAvx2(const std::uint8_t* src0, const std::uint8_t* src1, int width, const Coefficients& k, std::uint8_t* y0,
                 std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v) {
    rowPairScalar(src0, src1, width, k, y0, y1, u, v);
}

#endif

const char* name(Isa isa) {
    switch (isa) {
        case Isa::scalar:
            return "scalar";
        case Isa::ssse3:
            return "ssse3";
        case Isa::avx2:
            return "avx2";
    }
    return "?";
}

bool supported(Isa isa) {
    switch (isa) {
        case Isa::scalar:
            return true;
#ifdef TOLVANE_COLOR_X86
        case Isa::ssse3:
            return __builtin_cpu_supports("ssse3");
        case Isa::avx2:
            return __builtin_cpu_supports("avx2");
#else
        default:
            return false;
#endif
    }
    return false;
}

Isa choose(bool hasAvx2, bool hasSsse3) {
    if (hasAvx2) return Isa::avx2;
    if (hasSsse3) return Isa::ssse3;
    return Isa::scalar;
}

Isa best() {
    static const Isa chosen = choose(supported(Isa::avx2), supported(Isa::ssse3));
    return chosen;
}

RowPairFn kernel(Isa isa) {
    switch (isa) {
        case Isa::scalar:
            return rowPairScalar;
        case Isa::ssse3:
            return rowPairSsse3;
        case Isa::avx2:
            return rowPairAvx2;
    }
    return rowPairScalar;
}

}  // namespace tolvane::color
