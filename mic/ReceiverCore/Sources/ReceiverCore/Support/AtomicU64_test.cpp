/*
 * Checks the arithmetic, the swap and the thread behaviour of AtomicU64, and that AtomicDouble
 * carries a double through its integer cell bit for bit.
 */
#include "ReceiverCore/Support/AtomicU64.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace vxl {
namespace {

TEST(AtomicU64Test, AddWrapsAndExchangeSwaps) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    AtomicU64 a(max);
    // add() returns the old value, so the wrap from 2^64 - 1 to 0 shows only in the next read.
    EXPECT_EQ(a.add(1), max);
    EXPECT_EQ(a.value(), 0u);
    a.setValue(41);
    EXPECT_EQ(a.exchange(7), 41u);
    EXPECT_EQ(a.value(), 7u);
    EXPECT_EQ(vxlr_atomic_u64_load(a.ptr()), 7u);
}

TEST(AtomicU64Test, ConcurrentAddsAreNotLost) {
    AtomicU64 a;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100000; ++i) a.add(1);
        });
    for (auto& t : threads) t.join();
    // 4 threads times 100000 additions; a separate load and store in add() could lose some and end
    // lower.
    EXPECT_EQ(a.value(), 400000u);
}

TEST(AtomicDoubleTest, BitPatternsSurvive) {
    const double values[] = {-0.0, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::denorm_min(), 1.5};
    for (double v : values) {
        AtomicDouble d;
        d.setValue(v);
        // Bits are compared because -0.0 == 0.0 holds for doubles and would hide a lost sign.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(d.value()), std::bit_cast<std::uint64_t>(v)) << v;
    }
    // A NaN with a payload keeps its exact bits.
    const std::uint64_t nanBits = 0x7FF8000000000123ULL;
    AtomicDouble n(std::bit_cast<double>(nanBits));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(n.value()), nanBits);
    EXPECT_TRUE(std::signbit(AtomicDouble(-0.0).value()));
}

}  // namespace
}  // namespace vxl
