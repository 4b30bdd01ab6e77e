// Vector kernels of the coder. Each computes, for a group of R parity rows at
// once, the dot product of the rows' coefficients with the data shards over a
// run of bytes: every data byte is split into its low and high nibble, both are
// looked up in the coefficient's 16-entry rows GF2_8_SHUF_LO / GF2_8_SHUF_HI
// with the byte-shuffle instruction, and the two results are XOR-ed into the
// row's accumulator. Each data load serves all R rows, and each accumulator is
// written once.
//
// A kernel of width W covers whole W-byte chunks; a remainder is covered by
// computing the last W bytes of the block again (the results are the same
// bytes), so only blocks shorter than W go to a narrower kernel. The functions
// carry target attributes, so the rest of the build needs no vector flags;
// best() only picks a kernel the processor runs. Where the processor has
// GFNI, a product is one affine transform instead of two table look-ups.

#include <array>
#include <cstring>

#include "CReedSolomon/reed_solomon_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Gates the vector kernels. Where it is not defined, the encode functions lose their vector
// branch, so encodeGfni and encodeAvx512 fall to encodeAvx2, that to encodeSsse3, and that to
// dotScalar.
#define CRS_X86 1
#endif

namespace creedsolomon {

namespace {

// Rows of `ds` coefficients each; parity[r] receives row r.
struct Job {
    // Row-major without padding: the coefficient of row r for shard j is matrix[r * ds + j]. A job
    // for a later group of rows is made by moving matrix on by r * ds and parity by r together;
    // data stays the same for all groups.
    const uint8_t* matrix;
    int ds;
    const uint8_t* const* data;
    uint8_t* const* parity;
};

// Takes any length, zero included, since it has no minimum chunk. Each parity byte is built up in
// a local and stored once, so whatever the parity buffer held before has no influence.
void dotScalar(const Job& job, int rows, std::size_t begin, std::size_t end) {
    for (int r = 0; r < rows; ++r) {
        const uint8_t* coefficients = job.matrix + r * job.ds;
        for (std::size_t k = begin; k < end; ++k) {
            unsigned acc = 0;
            // GF2_8_MUL is a 256 x 256 table with the coefficient choosing the row. For
            // coefficient 0x80 and data byte 2 the index is 0x80 * 256 + 2 = 32770, which holds
            // 0x1D. Addition in the field is XOR, so the products gather in acc without carries.
            for (int j = 0; j < job.ds; ++j) acc ^= GF2_8_MUL[coefficients[j] * 256u + job.data[j][k]];
            job.parity[r][k] = static_cast<uint8_t>(acc);
        }
    }
}

#ifdef CRS_X86

// ---- SSSE3: 16 bytes per vector, 32 bytes per step ------------------------

template <int R>
__attribute__((target("ssse3"))) void dotSsse3(const Job& job, std::size_t begin, std::size_t end) {
    // Needs end - begin to be at least 16, or zero: the tail loop steps back to end - 16, which
    // for a shorter run would lie before begin. The mask keeps the nibble indices in 0..15; the
    // byte shuffle writes zero for an index byte with its top bit set, so unmasked data would lose
    // products.
    const __m128i mask = _mm_set1_epi8(0x0F);
    const int ds = job.ds;
    std::size_t k = begin;
    // Two vectors per step, with accumulators a for the first 16 bytes and b for the next 16.
    // Parity is written only after all ds shards are summed, so parity buffers must not overlap
    // the data that later steps still read.
    for (; k + 32 <= end; k += 32) {
        __m128i a[R], b[R];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) a[r] = b[r] = _mm_setzero_si128();
        for (int j = 0; j < ds; ++j) {
            const uint8_t* src = job.data[j] + k;
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
            const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
            // There is no per-byte shift, so the 64-bit shift drags bits in from the neighbouring
            // byte and the mask removes them. For bytes 0x12, 0x34 the word 0x3412 becomes 0x0341;
            // its low byte 0x41 masked gives 1, the high nibble of 0x12.
            const __m128i xl = _mm_and_si128(x, mask), xh = _mm_and_si128(_mm_srli_epi64(x, 4), mask);
            const __m128i yl = _mm_and_si128(y, mask), yh = _mm_and_si128(_mm_srli_epi64(y, 4), mask);
            // Points at shard j's coefficient in the group's first row; stepping by ds walks down
            // the column, so column[r * ds] is matrix[r * ds + j].
            const uint8_t* column = job.matrix + j;
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) {
                const unsigned c = column[r * ds];
                // The aligned load faults unless the tables start on a 16-byte boundary. With
                // that, each row is aligned too, because rows start at multiples of 16.
                const __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i*>(GF2_8_SHUF_LO + c * 16));
                const __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i*>(GF2_8_SHUF_HI + c * 16));
                // Multiplication distributes over XOR, so c * 0xA7 is c * 0x07 ^ c * 0xA0: the
                // first comes from lo at index 7, the second from hi at index 0xA.
                a[r] = _mm_xor_si128(a[r], _mm_xor_si128(_mm_shuffle_epi8(lo, xl), _mm_shuffle_epi8(hi, xh)));
                b[r] = _mm_xor_si128(b[r], _mm_xor_si128(_mm_shuffle_epi8(lo, yl), _mm_shuffle_epi8(hi, yh)));
            }
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(job.parity[r] + k), a[r]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(job.parity[r] + k + 16), b[r]);
        }
    }
    // Handles what the 32-byte loop left. With 60 bytes from 0, that loop stops at k = 32; this
    // one does 32..47, then finds 48 + 16 > 60, moves back to 44 and does 44..59. The step then
    // makes k equal to end, which ends the loop.
    for (; k < end; k += 16) {
        if (k + 16 > end) k = end - 16;  // the last 16 bytes again
        __m128i a[R];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) a[r] = _mm_setzero_si128();
        for (int j = 0; j < ds; ++j) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(job.data[j] + k));
            const __m128i xl = _mm_and_si128(x, mask), xh = _mm_and_si128(_mm_srli_epi64(x, 4), mask);
            const uint8_t* column = job.matrix + j;
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) {
                const unsigned c = column[r * ds];
                const __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i*>(GF2_8_SHUF_LO + c * 16));
                const __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i*>(GF2_8_SHUF_HI + c * 16));
                a[r] = _mm_xor_si128(a[r], _mm_xor_si128(_mm_shuffle_epi8(lo, xl), _mm_shuffle_epi8(hi, xh)));
            }
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) _mm_storeu_si128(reinterpret_cast<__m128i*>(job.parity[r] + k), a[r]);
    }
}

// ---- AVX2: 32 bytes per vector, 64 bytes per step --------------------------

template <int R>
__attribute__((target("avx2"))) void dotAvx2(const Job& job, std::size_t begin, std::size_t end) {
    // Same scheme as dotSsse3 with 32-byte vectors, so a run must be empty or hold at least 32
    // bytes.
    const __m256i mask = _mm256_set1_epi8(0x0F);
    const int ds = job.ds;
    std::size_t k = begin;
    for (; k + 64 <= end; k += 64) {
        __m256i a[R], b[R];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) a[r] = b[r] = _mm256_setzero_si256();
        for (int j = 0; j < ds; ++j) {
            const uint8_t* src = job.data[j] + k;
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
            const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32));
            const __m256i xl = _mm256_and_si256(x, mask), xh = _mm256_and_si256(_mm256_srli_epi64(x, 4), mask);
            const __m256i yl = _mm256_and_si256(y, mask), yh = _mm256_and_si256(_mm256_srli_epi64(y, 4), mask);
            const uint8_t* column = job.matrix + j;
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) {
                const unsigned c = column[r * ds];
                // The 256-bit byte shuffle looks up within each 128-bit lane separately, so both
                // lanes need their own copy of the 16-entry row.
                const __m256i lo = _mm256_broadcastsi128_si256(
                    _mm_load_si128(reinterpret_cast<const __m128i*>(GF2_8_SHUF_LO + c * 16)));
                const __m256i hi = _mm256_broadcastsi128_si256(
                    _mm_load_si128(reinterpret_cast<const __m128i*>(GF2_8_SHUF_HI + c * 16)));
                a[r] = _mm256_xor_si256(a[r], _mm256_xor_si256(_mm256_shuffle_epi8(lo, xl), _mm256_shuffle_epi8(hi, xh)));
                b[r] = _mm256_xor_si256(b[r], _mm256_xor_si256(_mm256_shuffle_epi8(lo, yl), _mm256_shuffle_epi8(hi, yh)));
            }
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(job.parity[r] + k), a[r]);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(job.parity[r] + k + 32), b[r]);
        }
    }
    // For 100 bytes from 0 the main loop ends at k = 64. This loop covers 64..95, then moves back
    // from 96 to 68 and covers 68..99; bytes 68..95 are stored twice with equal values.
    for (; k < end; k += 32) {
        if (k + 32 > end) k = end - 32;
        __m256i a[R];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) a[r] = _mm256_setzero_si256();
        for (int j = 0; j < ds; ++j) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(job.data[j] + k));
            const __m256i xl = _mm256_and_si256(x, mask), xh = _mm256_and_si256(_mm256_srli_epi64(x, 4), mask);
            const uint8_t* column = job.matrix + j;
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) {
                const unsigned c = column[r * ds];
                const __m256i lo = _mm256_broadcastsi128_si256(
                    _mm_load_si128(reinterpret_cast<const __m128i*>(GF2_8_SHUF_LO + c * 16)));
                const __m256i hi = _mm256_broadcastsi128_si256(
                    _mm_load_si128(reinterpret_cast<const __m128i*>(GF2_8_SHUF_HI + c * 16)));
                a[r] = _mm256_xor_si256(a[r], _mm256_xor_si256(_mm256_shuffle_epi8(lo, xl), _mm256_shuffle_epi8(hi, xh)));
            }
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) _mm256_storeu_si256(reinterpret_cast<__m256i*>(job.parity[r] + k), a[r]);
    }
}

// ---- AVX-512 (BW): 64 bytes per vector, 128 bytes per step -----------------

// GCC 12's own AVX-512 headers fill unused operands with a self-initialised
// "undefined" vector, which its flow analysis then reports.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The byte shuffle on 64-byte vectors needs AVX-512BW, the rest AVX-512F, hence both in the
// target. A run must be empty or hold at least 64 bytes, as the tail loop goes back to end - 64.
template <int R>
__attribute__((target("avx512f,avx512bw"))) void dotAvx512(const Job& job, std::size_t begin, std::size_t end) {
    const __m512i mask = _mm512_set1_epi8(0x0F);
    const int ds = job.ds;
    std::size_t k = begin;
    for (; k + 128 <= end; k += 128) {
        __m512i a[R], b[R];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) a[r] = b[r] = _mm512_setzero_si512();
        for (int j = 0; j < ds; ++j) {
            const uint8_t* src = job.data[j] + k;
            const __m512i x = _mm512_loadu_si512(src);
            const __m512i y = _mm512_loadu_si512(src + 64);
            const __m512i xl = _mm512_and_si512(x, mask), xh = _mm512_and_si512(_mm512_srli_epi64(x, 4), mask);
            const __m512i yl = _mm512_and_si512(y, mask), yh = _mm512_and_si512(_mm512_srli_epi64(y, 4), mask);
            const uint8_t* column = job.matrix + j;
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) {
                const unsigned c = column[r * ds];
                // As with AVX2, the shuffle stays inside 128-bit lanes, so the row is repeated in
                // all four.
                const __m512i lo = _mm512_broadcast_i32x4(
                    _mm_load_si128(reinterpret_cast<const __m128i*>(GF2_8_SHUF_LO + c * 16)));
                const __m512i hi = _mm512_broadcast_i32x4(
                    _mm_load_si128(reinterpret_cast<const __m128i*>(GF2_8_SHUF_HI + c * 16)));
                // 0x96 is the truth table of a three-way XOR: bits 1, 2, 4 and 7 are set, the
                // input combinations with an odd number of ones. One instruction adds both nibble
                // products to the accumulator.
                a[r] = _mm512_ternarylogic_epi64(a[r], _mm512_shuffle_epi8(lo, xl), _mm512_shuffle_epi8(hi, xh), 0x96);
                b[r] = _mm512_ternarylogic_epi64(b[r], _mm512_shuffle_epi8(lo, yl), _mm512_shuffle_epi8(hi, yh), 0x96);
            }
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            _mm512_storeu_si512(job.parity[r] + k, a[r]);
            _mm512_storeu_si512(job.parity[r] + k + 64, b[r]);
        }
    }
    // For 1377 bytes from 0 the main loop stops at 1280. This loop does 1280..1343, then moves
    // back from 1344 to 1313 and does 1313..1376.
    for (; k < end; k += 64) {
        if (k + 64 > end) k = end - 64;
        __m512i a[R];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) a[r] = _mm512_setzero_si512();
        for (int j = 0; j < ds; ++j) {
            const __m512i x = _mm512_loadu_si512(job.data[j] + k);
            const __m512i xl = _mm512_and_si512(x, mask), xh = _mm512_and_si512(_mm512_srli_epi64(x, 4), mask);
            const uint8_t* column = job.matrix + j;
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) {
                const unsigned c = column[r * ds];
                const __m512i lo = _mm512_broadcast_i32x4(
                    _mm_load_si128(reinterpret_cast<const __m128i*>(GF2_8_SHUF_LO + c * 16)));
                const __m512i hi = _mm512_broadcast_i32x4(
                    _mm_load_si128(reinterpret_cast<const __m128i*>(GF2_8_SHUF_HI + c * 16)));
                a[r] = _mm512_ternarylogic_epi64(a[r], _mm512_shuffle_epi8(lo, xl), _mm512_shuffle_epi8(hi, xh), 0x96);
            }
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) _mm512_storeu_si512(job.parity[r] + k, a[r]);
    }
}

// ---- GFNI (with AVX-512): one affine transform per coefficient -------------
//
// Multiplying by a constant c is linear over GF(2), so it is an 8x8 bit
// matrix, which the affine instruction applies to 64 bytes at once, whatever
// the field's polynomial. Row i of the matrix (byte 7 - i of the operand)
// marks the input bits k whose product c * 2^k has bit i set.

constexpr uint8_t slowMul(unsigned a, unsigned b) {
    // Shift-and-add multiplication, used here to build the affine table at compile time. For a =
    // 0x80, b = 2 the first pass adds nothing and turns a into 0x100 ^ 0x11D = 0x1D; the second
    // adds that, giving 0x1D.
    unsigned product = 0;
    for (; b != 0; b >>= 1) {
        if (b & 1) product ^= a;
        a <<= 1;
        // Reducing after each doubling keeps a below 0x100, so a single conditional XOR is enough
        // the next time round.
        if (a & 0x100) a ^= 0x11D;
    }
    return static_cast<uint8_t>(product);
}

// Bit k of row i is bit i of c * 2^k. For c = 1 row i is just 1 << i, and the matrix is
// 0x0102040810204080, the identity in the instruction's byte order. For c = 2, row 0 is 0x80,
// because only 2 * 2^7 = 0x1D has bit 0 set.
constexpr std::array<uint64_t, 256> makeAffine() {
    std::array<uint64_t, 256> table{};
    for (unsigned c = 0; c < 256; ++c) {
        uint64_t matrix = 0;
        for (unsigned i = 0; i < 8; ++i) {
            unsigned row = 0;
            for (unsigned k = 0; k < 8; ++k)
                if ((slowMul(c, 1u << k) >> i) & 1) row |= 1u << k;
            // Row 0 goes to the most significant byte and row 7 to the least, since the
            // instruction takes output bit i from matrix byte 7 - i. The opposite order would
            // reverse the bits of each product.
            matrix |= uint64_t(row) << (8 * (7 - i));
        }
        table[c] = matrix;
    }
    return table;
}

// Indexed directly by the coefficient. Entry 0 is the zero matrix, so a zero coefficient needs no
// branch in the kernel.
alignas(64) constexpr std::array<uint64_t, 256> kAffine = makeAffine();

// Same loop frame and 64-byte minimum as dotAvx512, but bytes go in whole, without mask or nibble
// split. The affine instruction is used because GFNI's own multiply is fixed to the polynomial
// 0x11B, while this field uses 0x11D.
template <int R>
__attribute__((target("avx512f,avx512bw,gfni"))) void dotGfni(const Job& job, std::size_t begin, std::size_t end) {
    const int ds = job.ds;
    std::size_t k = begin;
    for (; k + 128 <= end; k += 128) {
        __m512i a[R], b[R];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) a[r] = b[r] = _mm512_setzero_si512();
        for (int j = 0; j < ds; ++j) {
            const uint8_t* src = job.data[j] + k;
            const __m512i x = _mm512_loadu_si512(src);
            const __m512i y = _mm512_loadu_si512(src + 64);
            const uint8_t* column = job.matrix + j;
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) {
                // Each 64-bit matrix transforms only the eight bytes in its own quadword, so it is
                // repeated across all eight.
                const __m512i m = _mm512_set1_epi64(static_cast<long long>(kAffine[column[r * ds]]));
                // The final 0 is a constant that the instruction XORs into each result byte;
                // anything else would add an offset to the product.
                a[r] = _mm512_xor_si512(a[r], _mm512_gf2p8affine_epi64_epi8(x, m, 0));
                b[r] = _mm512_xor_si512(b[r], _mm512_gf2p8affine_epi64_epi8(y, m, 0));
            }
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            _mm512_storeu_si512(job.parity[r] + k, a[r]);
            _mm512_storeu_si512(job.parity[r] + k + 64, b[r]);
        }
    }
    // Steps back to end - 64 for the last partial chunk. The data is unchanged by the earlier
    // stores, so the overlapped bytes come out the same.
    for (; k < end; k += 64) {
        if (k + 64 > end) k = end - 64;
        __m512i a[R];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) a[r] = _mm512_setzero_si512();
        for (int j = 0; j < ds; ++j) {
            const __m512i x = _mm512_loadu_si512(job.data[j] + k);
            const uint8_t* column = job.matrix + j;
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) {
                const __m512i m = _mm512_set1_epi64(static_cast<long long>(kAffine[column[r * ds]]));
                a[r] = _mm512_xor_si512(a[r], _mm512_gf2p8affine_epi64_epi8(x, m, 0));
            }
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) _mm512_storeu_si512(job.parity[r] + k, a[r]);
    }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Runs `dot` over all rows in groups of up to G.
template <int G, template <int> class Dot>
void allRows(const Job& job, int rows, std::size_t len) {
    // Turns a run-time row count into kernels with R fixed at compile time. Eleven rows run as 4 +
    // 4 + 3 with G = 4, as 6 + 5 with G = 6 and as 8 + 3 with G = 8; zero rows run nothing. G must
    // not exceed 8, because the switch handles remainders only up to 7.
    int r = 0;
    for (; rows - r >= G; r += G) Dot<G>::run(Job{job.matrix + r * job.ds, job.ds, job.data, job.parity + r}, len);
    // Describes the rows after the last full group. When none are left its matrix and parity
    // pointers stand just past the end, and the default case leaves them unread.
    const Job rest{job.matrix + r * job.ds, job.ds, job.data, job.parity + r};
    switch (rows - r) {
        // The remainder is always below G, so if constexpr drops the cases that cannot occur and
        // their kernels are not instantiated for that instruction set.
        case 7: if constexpr (G > 7) Dot<7>::run(rest, len); break;
        case 6: if constexpr (G > 6) Dot<6>::run(rest, len); break;
        case 5: if constexpr (G > 5) Dot<5>::run(rest, len); break;
        case 4: if constexpr (G > 4) Dot<4>::run(rest, len); break;
        case 3: Dot<3>::run(rest, len); break;
        case 2: Dot<2>::run(rest, len); break;
        case 1: Dot<1>::run(rest, len); break;
        default: break;
    }
}

// These wrappers exist because a template template parameter accepts class templates, not function
// templates. They carry no target attribute themselves; the vector code stays in the function they
// call, which gets the whole block, 0 to len.
template <int R> struct Ssse3Dot { static void run(const Job& j, std::size_t len) { dotSsse3<R>(j, 0, len); } };
template <int R> struct Avx2Dot { static void run(const Job& j, std::size_t len) { dotAvx2<R>(j, 0, len); } };
template <int R> struct Avx512Dot { static void run(const Job& j, std::size_t len) { dotAvx512<R>(j, 0, len); } };
template <int R> struct GfniDot { static void run(const Job& j, std::size_t len) { dotGfni<R>(j, 0, len); } };

#endif  // CRS_X86

}  // namespace

// Bottom of the fallback chain. Like the other encode functions it does not test the processor, so
// the caller must have made sure that SSSE3 is present.
void encodeSsse3(const uint8_t* matrix, int ds, int rows, const uint8_t* const* data, uint8_t* const* parity,
                 std::size_t len) {
    const Job job{matrix, ds, data, parity};
#ifdef CRS_X86
    // The length test upholds the 16-byte minimum of dotSsse3. Shorter blocks, empty ones
    // included, go to dotScalar whole.
    if (len >= 16) return allRows<4, Ssse3Dot>(job, rows, len);
#endif
    dotScalar(job, rows, 0, len);
}

// Blocks under 32 bytes go to the SSSE3 kernel whole: 20 bytes become the chunks 0..15 and 4..19.
// The processor must therefore run the narrower kernel too.
void encodeAvx2(const uint8_t* matrix, int ds, int rows, const uint8_t* const* data, uint8_t* const* parity,
                std::size_t len) {
#ifdef CRS_X86
    if (len >= 32) return allRows<4, Avx2Dot>(Job{matrix, ds, data, parity}, rows, len);
#endif
    encodeSsse3(matrix, ds, rows, data, parity, len);
}

// A 40-byte block is too short for one 64-byte vector, so the AVX2 kernel does it as 0..31 and
// 8..39.
void encodeAvx512(const uint8_t* matrix, int ds, int rows, const uint8_t* const* data, uint8_t* const* parity,
                  std::size_t len) {
#ifdef CRS_X86
    // Groups of six rows, so 13 rows run as 6 + 6 + 1.
    if (len >= 64) return allRows<6, Avx512Dot>(Job{matrix, ds, data, parity}, rows, len);
#endif
    encodeAvx2(matrix, ds, rows, data, parity, len);
}

}  // namespace creedsolomon

namespace creedsolomon {

// Blocks under 64 bytes skip encodeAvx512, which has the same minimum, and go straight to
// encodeAvx2.
void encodeGfni(const uint8_t* matrix, int ds, int rows, const uint8_t* const* data, uint8_t* const* parity,
                std::size_t len) {
#ifdef CRS_X86
    // Groups of eight rows, the largest the remainder switch in allRows allows; 13 rows run as 8 +
    // 5.
    if (len >= 64) return allRows<8, GfniDot>(Job{matrix, ds, data, parity}, rows, len);
#endif
    encodeAvx2(matrix, ds, rows, data, parity, len);
}

}  // namespace creedsolomon
