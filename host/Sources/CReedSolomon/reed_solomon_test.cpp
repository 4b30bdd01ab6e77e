/*
 * Checks the coder on three levels: the field tables against a bitwise multiplication, the public
 * encode call against known values and argument rules, and the vector kernels against the scalar
 * one. A last test encodes, wipes as many shards as there are parity rows and has ISA-L rebuild
 * them from the parity matrix. Shards are byte vectors laid out data first, then parity, and
 * passed as an array of pointers. Random input comes from generators with fixed seeds, so a
 * failure repeats on the next run.
 */
#include "CReedSolomon/reed_solomon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "CReedSolomon/reed_solomon_kernels.h"
#include "CReedSolomon/testing/IsalRebuild.h"

namespace {

using creedsolomon::Isa;
using Shard = std::vector<uint8_t>;

// Lets unique_ptr give a coder back through reed_solomon_release, also when an ASSERT leaves the
// test early.
struct Release {
    void operator()(reed_solomon* rs) const { reed_solomon_release(rs); }
};
using Coder = std::unique_ptr<reed_solomon, Release>;

// Two rows of four coefficients, set in place of the default rows for one 4+2 case of the rebuild
// test.
const uint8_t kAudioMatrix[8] = {0x77, 0x40, 0x38, 0x0e, 0xc7, 0xa7, 0x0d, 0x6c};

// Carry-less multiply and reduce, bit by bit: independent of the tables.
uint8_t slowMul(uint8_t a, uint8_t b) {
    // The first loop forms the unreduced product, which reaches at most bit 14. For 0x80 * 2 it is
    // 0x100, and the second loop turns that into 0x100 ^ 0x11D = 0x1D.
    unsigned acc = 0;
    for (int bit = 0; bit < 8; ++bit)
        if (b & (1u << bit)) acc ^= unsigned(a) << bit;
    // Must run from the top bit down: cancelling bit 14 can set bits 10, 9 and 8 again, and those
    // are cleared by later passes.
    for (int bit = 14; bit >= 8; --bit)
        if (acc & (1u << bit)) acc ^= 0x11Du << (bit - 8);
    return uint8_t(acc);
}

// The pointers borrow the vectors' storage, so the shards must outlive them and must not be
// resized. Changing bytes in place is fine and shows through both.
std::vector<uint8_t*> pointers(std::vector<Shard>& shards) {
    std::vector<uint8_t*> out;
    for (auto& s : shards) out.push_back(s.data());
    return out;
}

// Fills parity shards with noise as well, so an encoder that adds to old parity instead of
// replacing it gives wrong bytes.
std::vector<Shard> randomShards(std::mt19937& rng, int count, int len) {
    std::vector<Shard> shards(count, Shard(len));
    for (auto& s : shards)
        for (auto& b : s) b = uint8_t(rng());
    return shards;
}

TEST(ReedSolomonTables, FollowThePolynomial) {
    for (unsigned a = 0; a < 256; ++a)
        for (unsigned b = 0; b < 256; ++b)
            ASSERT_EQ(GF2_8_MUL[a * 256 + b], slowMul(uint8_t(a), uint8_t(b))) << a << "*" << b;
    EXPECT_EQ(GF2_8_MUL[0x80 * 256 + 2], 0x1D);
    // Zero has no inverse and the table stores 0 for it, which is why the loop below starts at 1.
    EXPECT_EQ(GF2_8_INV[0], 0);
    for (unsigned a = 1; a < 256; ++a) EXPECT_EQ(slowMul(uint8_t(a), GF2_8_INV[a]), 1) << a;
    for (unsigned c = 0; c < 256; ++c)
        for (unsigned n = 0; n < 16; ++n) {
            // Both rows are indexed by a nibble n, but the high row holds the product with n << 4.
            // XOR-ing one entry of each gives the product with a full byte.
            ASSERT_EQ(GF2_8_SHUF_LO[c * 16 + n], slowMul(uint8_t(c), uint8_t(n)));
            ASSERT_EQ(GF2_8_SHUF_HI[c * 16 + n], slowMul(uint8_t(c), uint8_t(n << 4)));
        }
}

TEST(ReedSolomon, DefaultMatrixAndParityOfTheKnownBlock) {
    reed_solomon_init();
    Coder rs(reed_solomon_new(4, 2));
    ASSERT_TRUE(rs);
    EXPECT_EQ(rs->ds, 4);
    EXPECT_EQ(rs->ps, 2);
    EXPECT_EQ(rs->ts, 6);
    const std::vector<uint8_t> rows(rs->matrix, rs->matrix + 8);
    // The second row is the first with the coefficients of each pair swapped.
    EXPECT_EQ(rows, (std::vector<uint8_t>{0x8e, 0xf4, 0x47, 0xa7, 0xf4, 0x8e, 0xa7, 0x47}));

    // Both parity bytes start as 0xAA, so a parity that was never written cannot pass, not even
    // the one expected to be 0.
    std::vector<Shard> shards = {{0x01}, {0x02}, {0x03}, {0x04}, {0xAA}, {0xAA}};
    auto ptrs = pointers(shards);
    ASSERT_EQ(reed_solomon_encode(rs.get(), ptrs.data(), 6, 1), 0);
    // The products are 0x8e * 1 = 0x8e, 0xf4 * 2 = 0xf5, 0x47 * 3 = 0xc9 and 0xa7 * 4 = 0xa6;
    // their XOR is 0x14. The second row gives 0xf4 ^ 0x01 ^ 0xf4 ^ 0x01 = 0.
    EXPECT_EQ(shards[4][0], 0x14);
    EXPECT_EQ(shards[5][0], 0x00);
}

TEST(ReedSolomon, OneByOneCopiesTheDataShard) {
    Coder rs(reed_solomon_new(1, 1));
    ASSERT_TRUE(rs);
    EXPECT_EQ(rs->matrix[0], 1);
    std::mt19937 rng(1);
    // 1377 is odd, so no vector width divides it and the copy has to be right in the tail as well.
    auto shards = randomShards(rng, 2, 1377);
    auto ptrs = pointers(shards);
    ASSERT_EQ(reed_solomon_encode(rs.get(), ptrs.data(), 2, 1377), 0);
    EXPECT_EQ(shards[1], shards[0]);
}

TEST(ReedSolomon, NewAcceptsOnlyValidShapes) {
    struct Case { int ds, ps; bool ok; };
    // Both counts must be at least 1 and their sum at most 255: 200+55 is accepted, 255+1 is not.
    // The pair -1 and 3 has a valid-looking sum of 2, so it fails only if each count is checked by
    // itself.
    const Case cases[] = {{254, 1, true}, {1, 254, true}, {200, 55, true}, {255, 1, false}, {1, 255, false},
                          {0, 2, false},  {2, 0, false},  {-1, 3, false},  {3, -1, false}};
    for (const auto& c : cases) {
        Coder rs(reed_solomon_new(c.ds, c.ps));
        EXPECT_EQ(rs != nullptr, c.ok) << c.ds << "+" << c.ps;
        if (!rs) continue;
        EXPECT_EQ(rs->ts, c.ds + c.ps);
        // No default coefficient is 0.
        EXPECT_EQ(std::count(rs->matrix, rs->matrix + c.ds * c.ps, 0), 0);
    }
    // Releasing null must do nothing.
    reed_solomon_release(nullptr);
}

TEST(ReedSolomon, PointerCountAndBlockSize) {
    Coder rs(reed_solomon_new(3, 2));
    std::mt19937 rng(2);
    // A 3+2 coder needs five shards; the sixth is there for the call with one pointer too many.
    auto shards = randomShards(rng, 6, 40);
    const auto before = shards;
    auto ptrs = pointers(shards);

    // Too few pointers: -1, nothing written.
    EXPECT_EQ(reed_solomon_encode(rs.get(), ptrs.data(), 4, 40), -1);
    EXPECT_EQ(shards, before);
    // A block size of 0 writes nothing; a negative one is refused.
    EXPECT_EQ(reed_solomon_encode(rs.get(), ptrs.data(), 5, 0), 0);
    EXPECT_EQ(shards, before);
    EXPECT_EQ(reed_solomon_encode(rs.get(), ptrs.data(), 5, -1), -1);
    EXPECT_EQ(reed_solomon_encode(nullptr, ptrs.data(), 5, 40), -1);
    // One pointer more than needed: the extra shard stays as it was.
    EXPECT_EQ(reed_solomon_encode(rs.get(), ptrs.data(), 6, 40), 0);
    EXPECT_EQ(shards[5], before[5]);
    // Shows that the successful call did write parity, so the unchanged extra shard is not the
    // result of a call that did nothing.
    EXPECT_NE(shards[3], before[3]);
}

TEST(ReedSolomon, ZeroCoefficientIgnoresItsShard) {
    Coder rs(reed_solomon_new(3, 1));
    const uint8_t matrix[3] = {0x00, 0x01, 0x02};
    vd_rs_set_parity_matrix(rs.get(), matrix);
    std::mt19937 rng(3);
    auto shards = randomShards(rng, 4, 100);
    auto ptrs = pointers(shards);
    ASSERT_EQ(reed_solomon_encode(rs.get(), ptrs.data(), 4, 100), 0);
    const Shard first = shards[3];
    for (auto& b : shards[0]) b ^= 0x5A;  // shard 0 changes, the parity must not
    ASSERT_EQ(reed_solomon_encode(rs.get(), ptrs.data(), 4, 100), 0);
    EXPECT_EQ(shards[3], first);
    // With coefficients 0, 1 and 2 the parity is shard 1 XOR twice shard 2. Checking the value as
    // well rules out a parity that stays the same only because it is wrong both times.
    for (int k = 0; k < 100; ++k) EXPECT_EQ(first[k], shards[1][k] ^ slowMul(2, shards[2][k])) << k;
}

TEST(ReedSolomon, EveryKernelMatchesTheScalarRule) {
    std::mt19937 rng(4);
    std::vector<int> sizes;
    // Running through 0 to 300 hits each remainder of the 16 to 128 byte steps and the lengths at
    // which a kernel hands over to a narrower one.
    for (int s = 0; s <= 300; ++s) sizes.push_back(s);
    for (int s : {1023, 1024, 1376, 1377, 1392, 1400, 1503}) sizes.push_back(s);
    struct Shape { int ds, ps; };
    // The parity counts exercise full row groups and different remainders: 11 rows split as 4 + 4
    // + 3, 6 + 5 or 8 + 3, depending on the kernel.
    const Shape shapes[] = {{1, 1}, {4, 2}, {5, 3}, {7, 5}, {3, 7}, {2, 11}, {13, 13}, {200, 40}};
    for (Isa isa : {Isa::ssse3, Isa::avx2, Isa::avx512, Isa::gfni}) {
        // Running a kernel the processor lacks would stop the program with an illegal instruction,
        // so it is skipped with a message and does not count as a failure.
        if (!creedsolomon::supported(isa)) {
            std::printf("skipping %s: not supported here\n", creedsolomon::name(isa));
            continue;
        }
        for (const Shape& shape : shapes) {
            Coder rs(reed_solomon_new(shape.ds, shape.ps));
            // Random coefficients with plenty of 0 and 1.
            for (int i = 0; i < shape.ds * shape.ps; ++i) {
                // About one coefficient in eight is forced to 0 and another to 1, the two values
                // the scalar rule treats specially.
                const unsigned pick = rng() % 8;
                rs->matrix[i] = pick == 0 ? 0 : pick == 1 ? 1 : uint8_t(rng());
            }
            for (int size : sizes) {
                // The sizes kept below 1000 are multiples of 7; as 7 is odd, they still reach each
                // remainder modulo 16 and 32.
                if (shape.ds == 200 && size % 7 != 0 && size < 1000) continue;  // keep the big shape quick
                auto shards = randomShards(rng, shape.ds + shape.ps, size);
                // Copied before encoding, with the random parity included, so both runs start
                // alike and a size of 0 must leave both untouched. The comparison covers data
                // shards too and catches a kernel that writes into its input.
                auto expected = shards;
                auto ptrs = pointers(shards), expectedPtrs = pointers(expected);
                ASSERT_EQ(creedsolomon::encodeWith(isa, rs.get(), ptrs.data(), rs->ts, size), 0);
                ASSERT_EQ(creedsolomon::encodeWith(Isa::scalar, rs.get(), expectedPtrs.data(), rs->ts, size), 0);
                ASSERT_EQ(shards, expected) << creedsolomon::name(isa) << " " << shape.ds << "+" << shape.ps
                                            << " size " << size;
            }
        }
    }
}

// Our parity must let an independent decoder rebuild any ps lost shards.
TEST(ReedSolomon, IsalRebuildsAnyLostShards) {
    std::mt19937 rng(5);
    struct Case { std::string name; int ds, ps; const uint8_t* matrix; };
    const Case cases[] = {
        {"default 1+1", 1, 1, nullptr},      {"default 4+2", 4, 2, nullptr},   {"default 10+3", 10, 3, nullptr},
        {"default 20+12", 20, 12, nullptr},  {"default 200+40", 200, 40, nullptr},
        {"default 213+42", 213, 42, nullptr}, {"audio 4+2", 4, 2, kAudioMatrix},
    };
    for (const Case& c : cases) {
        Coder rs(reed_solomon_new(c.ds, c.ps));
        ASSERT_TRUE(rs) << c.name;
        if (c.matrix) vd_rs_set_parity_matrix(rs.get(), c.matrix);
        for (int len : {1376, 1392, 16, 120, 7, 1377}) {
            const int trials = c.ds + c.ps <= 6 ? 15 : 4;  // 4+2 has 15 ways to lose 2 shards
            std::vector<std::vector<int>> lossSets;
            // Six shards with two lost are few enough to try all 15 pairs. Other shapes shuffle
            // the shard numbers and lose the first ps, so data and parity shards can both be among
            // them.
            if (c.ds + c.ps == 6 && c.ps == 2) {
                for (int a = 0; a < 6; ++a)
                    for (int b = a + 1; b < 6; ++b) lossSets.push_back({a, b});
            } else {
                for (int t = 0; t < trials; ++t) {
                    std::vector<int> all(c.ds + c.ps);
                    std::iota(all.begin(), all.end(), 0);
                    std::shuffle(all.begin(), all.end(), rng);
                    lossSets.emplace_back(all.begin(), all.begin() + c.ps);
                }
            }
            for (const auto& lost : lossSets) {
                auto shards = randomShards(rng, c.ds + c.ps, len);
                auto ptrs = pointers(shards);
                ASSERT_EQ(reed_solomon_encode(rs.get(), ptrs.data(), rs->ts, len), 0);
                // Taken after encoding, so it holds the true parity as well as the data, and lost
                // shards of either kind can be compared.
                auto original = shards;
                // Overwrites the lost shards in place, which the pointers in view also see; the
                // decoder cannot draw on their old content.
                for (int e : lost) std::fill(shards[e].begin(), shards[e].end(), 0xEE);
                std::vector<const uint8_t*> view(ptrs.begin(), ptrs.end());
                // Exactly ps shards are lost, so ds survive and an empty result can only mean that
                // their rows of the encoding matrix form a singular matrix.
                auto rebuilt = creedsolomon::testing::isalRebuild(rs->matrix, c.ds, c.ps, view, lost, len);
                ASSERT_TRUE(rebuilt) << c.name << ": surviving rows did not invert";
                for (size_t e = 0; e < lost.size(); ++e)
                    ASSERT_EQ((*rebuilt)[e], original[lost[e]]) << c.name << " len " << len << " shard " << lost[e];
            }
        }
    }
}

}  // namespace
