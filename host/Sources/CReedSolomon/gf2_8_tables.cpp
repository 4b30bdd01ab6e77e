// The field tables of GF(2^8) over x^8 + x^4 + x^3 + x^2 + 1, computed by the
// compiler into constant data: no set-up at run time.

#include <array>
#include <cstdint>

#include "CReedSolomon/reed_solomon.h"

namespace {

// Powers and logarithms of the generator 2 (primitive for 0x11D). The tables
// are built from them so that compile-time evaluation stays cheap.
struct Logs {
    std::array<uint8_t, 510> exp{};
    std::array<uint8_t, 256> log{};
};

constexpr Logs makeLogs() {
    Logs t;
    unsigned x = 1;
    for (unsigned i = 0; i < 255; ++i) {
        t.exp[i] = t.exp[i + 255] = static_cast<uint8_t>(x);
        t.log[x] = static_cast<uint8_t>(i);
        x <<= 1;
        if (x & 0x100) x ^= 0x11D;
    }
    return t;
}

constexpr Logs kLogs = makeLogs();

constexpr std::array<uint8_t, 256> makeInverses() {
    std::array<uint8_t, 256> inv{};
    for (unsigned a = 1; a < 256; ++a) inv[a] = kLogs.exp[255 - kLogs.log[a]];
    return inv;
}

constexpr std::array<uint8_t, 65536> makeProducts() {
    std::array<uint8_t, 65536> mul{};
    for (unsigned a = 1; a < 256; ++a) {
        const unsigned la = kLogs.log[a];
        for (unsigned b = 1; b < 256; ++b) mul[a * 256 + b] = kLogs.exp[la + kLogs.log[b]];
    }
    return mul;
}

constexpr auto kInverses = makeInverses();
constexpr auto kProducts = makeProducts();

}  // namespace

// Element i of a table of n entries is F(i); the lists are spelled out by the
// preprocessor because a C array cannot be initialised from a constexpr array.
#define GF_X16(F, n)                                                                                \
    F((n) + 0), F((n) + 1), F((n) + 2), F((n) + 3), F((n) + 4), F((n) + 5), F((n) + 6), F((n) + 7), \
        F((n) + 8), F((n) + 9), F((n) + 10), F((n) + 11), F((n) + 12), F((n) + 13), F((n) + 14),    \
        F((n) + 15)
#define GF_X256(F, n)                                                                                 \
    GF_X16(F, (n) + 0), GF_X16(F, (n) + 16), GF_X16(F, (n) + 32), GF_X16(F, (n) + 48),                \
        GF_X16(F, (n) + 64), GF_X16(F, (n) + 80), GF_X16(F, (n) + 96), GF_X16(F, (n) + 112),          \
        GF_X16(F, (n) + 128), GF_X16(F, (n) + 144), GF_X16(F, (n) + 160), GF_X16(F, (n) + 176),       \
        GF_X16(F, (n) + 192), GF_X16(F, (n) + 208), GF_X16(F, (n) + 224), GF_X16(F, (n) + 240)
#define GF_X4096(F, n)                                                                                \
    GF_X256(F, (n) + 0), GF_X256(F, (n) + 256), GF_X256(F, (n) + 512), GF_X256(F, (n) + 768),         \
        GF_X256(F, (n) + 1024), GF_X256(F, (n) + 1280), GF_X256(F, (n) + 1536), GF_X256(F, (n) + 1792), \
        GF_X256(F, (n) + 2048), GF_X256(F, (n) + 2304), GF_X256(F, (n) + 2560), GF_X256(F, (n) + 2816), \
        GF_X256(F, (n) + 3072), GF_X256(F, (n) + 3328), GF_X256(F, (n) + 3584), GF_X256(F, (n) + 3840)
#define GF_X65536(F)                                                                                  \
    GF_X4096(F, 0), GF_X4096(F, 4096), GF_X4096(F, 8192), GF_X4096(F, 12288), GF_X4096(F, 16384),     \
        GF_X4096(F, 20480), GF_X4096(F, 24576), GF_X4096(F, 28672), GF_X4096(F, 32768),                \
        GF_X4096(F, 36864), GF_X4096(F, 40960), GF_X4096(F, 45056), GF_X4096(F, 49152),                \
        GF_X4096(F, 53248), GF_X4096(F, 57344), GF_X4096(F, 61440)

#define GF_INV_AT(i) kInverses[(i)]
#define GF_MUL_AT(i) kProducts[(i)]
// Entry c*16 + n: c*n and c*(n*16).
#define GF_LO_AT(i) kProducts[((i) >> 4) * 256 + ((i) & 15)]
#define GF_HI_AT(i) kProducts[((i) >> 4) * 256 + (((i) & 15) << 4)]

extern "C" {
alignas(64) const uint8_t GF2_8_INV[256] = {GF_X256(GF_INV_AT, 0)};
alignas(64) const uint8_t GF2_8_MUL[256 * 256] = {GF_X65536(GF_MUL_AT)};
alignas(64) const uint8_t GF2_8_SHUF_LO[256 * 16] = {GF_X4096(GF_LO_AT, 0)};
alignas(64) const uint8_t GF2_8_SHUF_HI[256 * 16] = {GF_X4096(GF_HI_AT, 0)};
}
