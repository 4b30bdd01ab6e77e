#pragma once
// The coder's record and its encoding kernels, for the coder itself, its tests
// and its benchmarks. Users of the coder include reed_solomon.h only.

#include <cstddef>
#include <cstdint>

#include "CReedSolomon/reed_solomon.h"

struct _reed_solomon {
    int32_t ds;
    int32_t ps;
    int32_t ts;
    uint8_t matrix[];  // ps * ds bytes, in the same allocation
};

namespace creedsolomon {

// Instruction sets an encoding kernel can use. Every kernel produces the same
// bytes; the vector ones split each byte into nibbles and look both up in the
// 16-entry rows GF2_8_SHUF_LO[c] / GF2_8_SHUF_HI[c]; the GFNI one applies
// each coefficient as an 8x8 bit matrix.
enum class Isa { scalar, ssse3, avx2, avx512, gfni };

const char* name(Isa isa);
bool supported(Isa isa);
// The fastest kernel this processor runs; chosen once.
Isa best();

// parity[r][k] = sum over j of matrix[r * ds + j] * data[j][k], for r < rows
// and k < len. `matrix` holds `rows` rows of `ds` coefficients.
using DotFn = void (*)(const uint8_t* matrix, int ds, int rows, const uint8_t* const* data,
                       uint8_t* const* parity, std::size_t len);

// The literal rule, row by row: clear the parity, skip c = 0, XOR for c = 1,
// multiply through GF2_8_MUL otherwise. The reference for the others.
void encodeScalar(const uint8_t* matrix, int ds, int rows, const uint8_t* const* data,
                  uint8_t* const* parity, std::size_t len);
// Whole-block kernels: each handles the bytes its vector width covers and
// passes the rest on to the narrower ones and finally to the scalar rule.
void encodeSsse3(const uint8_t* matrix, int ds, int rows, const uint8_t* const* data,
                 uint8_t* const* parity, std::size_t len);
void encodeAvx2(const uint8_t* matrix, int ds, int rows, const uint8_t* const* data,
                uint8_t* const* parity, std::size_t len);
void encodeAvx512(const uint8_t* matrix, int ds, int rows, const uint8_t* const* data,
                  uint8_t* const* parity, std::size_t len);
void encodeGfni(const uint8_t* matrix, int ds, int rows, const uint8_t* const* data,
                uint8_t* const* parity, std::size_t len);

DotFn kernel(Isa isa);

// reed_solomon_encode with a chosen kernel (which must be supported).
int32_t encodeWith(Isa isa, reed_solomon* rs, uint8_t** shards, int32_t nrShards, int32_t blockSize);

}  // namespace creedsolomon
