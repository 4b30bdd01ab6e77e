#ifndef CREEDSOLOMON_REED_SOLOMON_H
#define CREEDSOLOMON_REED_SOLOMON_H
/*
 * Reed-Solomon parity over GF(2^8) with the reduction polynomial
 * x^8 + x^4 + x^3 + x^2 + 1 (0x11D). Encoding only.
 *
 * The client rebuilds lost packets with the same field and the same matrices,
 * so the polynomial, the default matrix rule and the row-after-row byte order
 * of the matrix are part of the wire format.
 *
 * No entry point is thread-safe on one coder; different coders may be used at
 * the same time.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The coder: `ds` data shards, `ps` parity shards, `ts` = ds + ps (at most
 * 255) and `ps` x `ds` coefficient bytes, row after row (row i: the
 * coefficients parity shard i applies to data shards 0 .. ds-1). */
typedef struct _reed_solomon reed_solomon;

/* Field tables, constant data derived from the polynomial. */
extern const uint8_t GF2_8_INV[256];          /* inverse of each element; [0] = 0 */
extern const uint8_t GF2_8_MUL[256 * 256];    /* a*b at a*256 + b */
extern const uint8_t GF2_8_SHUF_LO[256 * 16]; /* c*n for n = 0..15, 16 bytes per c */
extern const uint8_t GF2_8_SHUF_HI[256 * 16]; /* c*(n*16) for n = 0..15, 16 bytes per c */

/* One-time set-up; the tables are constant, so it does nothing. */
void reed_solomon_init(void);

/* A coder with the default Cauchy matrix (row i, column j holds
 * GF2_8_INV[(ps + j) ^ i]); NULL when ds < 1, ps < 1, ds + ps > 255 or memory
 * runs out. */
reed_solomon* reed_solomon_new(int32_t ds, int32_t ps);

/* Frees the coder; NULL is accepted. */
void reed_solomon_release(reed_solomon* rs);

/* Copies exactly ds * ps bytes, row after row, over the coder's matrix. */
void vd_rs_set_parity_matrix(reed_solomon* rs, const uint8_t* matrix);

/* shards[0 .. ds-1]: data (read only); shards[ds .. ts-1]: parity
 * (overwritten); every shard is block_size bytes. Pointers past ts are
 * ignored. Returns -1 and writes nothing when nr_shards < ts (or the coder is
 * NULL or block_size negative); 0 otherwise. */
int32_t reed_solomon_encode(reed_solomon* rs, uint8_t** shards, int32_t nr_shards, int32_t block_size);

#ifdef __cplusplus
}
#endif

#endif
