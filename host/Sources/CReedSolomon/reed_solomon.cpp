// The coder's entry points and the scalar rule.

#include "CReedSolomon/reed_solomon.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "CReedSolomon/reed_solomon_kernels.h"

namespace creedsolomon {

namespace {

// XOR `src` into `dst`, 8 bytes at a time where possible.
void xorInto(uint8_t* dst, const uint8_t* src, std::size_t len) {
    // k carries on through all three loops. For len = 100 the first takes bytes 0 to 63, the
    // second takes four words up to 96, and the last takes the remaining 4 bytes.
    std::size_t k = 0;
    for (; k + 64 <= len; k += 64)
        for (std::size_t w = 0; w < 64; w += 8) {
            // memcpy instead of a pointer cast, since shards need not be aligned to 8 bytes.
            uint64_t a, b;
            std::memcpy(&a, dst + k + w, 8);
            std::memcpy(&b, src + k + w, 8);
            a ^= b;
            std::memcpy(dst + k + w, &a, 8);
        }
    for (; k + 8 <= len; k += 8) {
        uint64_t a, b;
        std::memcpy(&a, dst + k, 8);
        std::memcpy(&b, src + k, 8);
        a ^= b;
        std::memcpy(dst + k, &a, 8);
    }
    for (; k < len; ++k) dst[k] ^= src[k];
}

}  // namespace

// Builds each parity shard as the XOR over all data shards of coefficient times data, byte by
// byte. Each output is cleared first and then accumulated into, so a parity buffer must not
// overlap a data buffer.
void encodeScalar(const uint8_t* matrix, int ds, int rows, const uint8_t* const* data,
                  uint8_t* const* parity, std::size_t len) {
    for (int i = 0; i < rows; ++i) {
        uint8_t* out = parity[i];
        std::memset(out, 0, len);
        for (int j = 0; j < ds; ++j) {
            const unsigned c = matrix[i * ds + j];
            const uint8_t* in = data[j];
            if (c == 0) continue;
            if (c == 1) {
                xorInto(out, in, len);
                continue;
            }
            // Row c of the product table, so row[x] is c * x in the field. For c = 2 and x = 0x80
            // the shift gives 0x100, which reduces with 0x11D to 0x1D.
            const uint8_t* row = GF2_8_MUL + c * 256;
            for (std::size_t k = 0; k < len; ++k) out[k] ^= row[in[k]];
        }
    }
}

const char* name(Isa isa) {
    switch (isa) {
        case Isa::scalar: return "scalar";
        case Isa::ssse3: return "ssse3";
        case Isa::avx2: return "avx2";
        case Isa::avx512: return "avx512";
        case Isa::gfni: return "gfni";
    }
    return "?";
}

bool supported(Isa isa) {
    switch (isa) {
        case Isa::scalar: return true;
#if defined(__x86_64__) || defined(__i386__)
        case Isa::ssse3: return __builtin_cpu_supports("ssse3");
        case Isa::avx2: return __builtin_cpu_supports("avx2");
        case Isa::avx512: return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512f");
        // Builds on the avx512 answer, so gfni is reported only where both AVX-512 features are
        // there too.
        case Isa::gfni: return supported(Isa::avx512) && __builtin_cpu_supports("gfni");
#else
        default: return false;
#endif
    }
    return false;
}

Isa best() {
    // Detected once, on the first call; the initialisation of a local static is thread-safe, so
    // coders on different threads may get here together.
    static const Isa chosen = [] {
        // The order is the preference: the first supported entry wins, and scalar remains when
        // none is.
        for (Isa isa : {Isa::gfni, Isa::avx512, Isa::avx2, Isa::ssse3})
            if (supported(isa)) return isa;
        return Isa::scalar;
    }();
    return chosen;
}

// Does not check that the processor can run the kernel. Code that names an Isa itself has to ask
// supported() first; best() already has.
DotFn kernel(Isa isa) {
    switch (isa) {
        case Isa::scalar: return encodeScalar;
        case Isa::ssse3: return encodeSsse3;
        case Isa::avx2: return encodeAvx2;
        case Isa::avx512: return encodeAvx512;
        case Isa::gfni: return encodeGfni;
    }
    return encodeScalar;
}

int32_t encodeWith(Isa isa, reed_solomon* rs, uint8_t** shards, int32_t nrShards, int32_t blockSize) {
    if (rs == nullptr || shards == nullptr || nrShards < rs->ts || blockSize < 0) return -1;
    if (blockSize == 0) return 0;
    // The pointer array is split at ds: the first ds entries are read as data, the next ps are
    // written as parity. Entries past ts are not looked at.
    kernel(isa)(rs->matrix, rs->ds, rs->ps, shards, shards + rs->ds, static_cast<std::size_t>(blockSize));
    return 0;
}

}  // namespace creedsolomon

extern "C" {

void reed_solomon_init(void) {}

reed_solomon* reed_solomon_new(int32_t ds, int32_t ps) {
    // The limit also keeps the inverse table's index within a byte: ps + j is at most ds + ps - 1
    // = 254, and XOR with i < ps stays below 256.
    if (ds < 1 || ps < 1 || ds + ps > 255) return nullptr;
    // The coefficients share one allocation with the header, so a single free releases both.
    const std::size_t size = sizeof(reed_solomon) + static_cast<std::size_t>(ds) * static_cast<std::size_t>(ps);
    auto* rs = static_cast<reed_solomon*>(std::calloc(1, size));
    if (rs == nullptr) return nullptr;
    rs->ds = ds;
    rs->ps = ps;
    rs->ts = ds + ps;
    // Cauchy matrix with row points i and column points ps + j: the points
    // never meet, so no coefficient is 0 and every square submatrix inverts.
    for (int32_t i = 0; i < ps; ++i)
        for (int32_t j = 0; j < ds; ++j) rs->matrix[i * ds + j] = GF2_8_INV[(ps + j) ^ i];
    return rs;
}

void reed_solomon_release(reed_solomon* rs) { std::free(rs); }

void vd_rs_set_parity_matrix(reed_solomon* rs, const uint8_t* matrix) {
    if (rs == nullptr || matrix == nullptr) return;
    std::memcpy(rs->matrix, matrix, static_cast<std::size_t>(rs->ds) * static_cast<std::size_t>(rs->ps));
}

int32_t reed_solomon_encode(reed_solomon* rs, uint8_t** shards, int32_t nr_shards, int32_t block_size) {
    return creedsolomon::encodeWith(creedsolomon::best(), rs, shards, nr_shards, block_size);
}

}  // extern "C"
