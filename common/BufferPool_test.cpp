#include "common/BufferPool.h"

#include <gtest/gtest.h>

#include <random>

namespace common {
namespace {

TEST(BufferPool, AGivenBufferIsTakenAgainSmallestFittingFirst) {
    BufferPool pool(1 << 20, 4);
    Bytes small = pool.take(1000);
    Bytes large = pool.take(100000);
    EXPECT_EQ(pool.stats().allocated, 2u);
    small.assign(1000, 7);
    const auto* smallData = small.data();
    const auto* largeData = large.data();
    pool.give(std::move(small));
    pool.give(std::move(large));
    EXPECT_EQ(pool.stats().spares, 2u);

    // The small one serves a small frame, the large one a large frame,
    // both emptied and without allocating.
    Bytes a = pool.take(800);
    Bytes b = pool.take(5000);
    EXPECT_EQ(a.data(), smallData);
    EXPECT_EQ(b.data(), largeData);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(pool.stats().reused, 2u);
    EXPECT_EQ(pool.stats().allocated, 2u);
    EXPECT_EQ(pool.stats().spares, 0u);

    // With no spare large enough the largest is grown (one allocation, no new buffer kept).
    pool.give(std::move(a));
    Bytes grown = pool.take(200000);
    EXPECT_GE(grown.capacity(), 200000u);
    EXPECT_EQ(pool.stats().allocated, 3u);
    EXPECT_EQ(pool.stats().spares, 0u);
}

TEST(BufferPool, FollowsTheStreamsSizeAndKeepsNoMoreThanItsSpares) {
    BufferPool pool(8 << 20, 3);
    for (int i = 0; i < 5; ++i) pool.give(pool.take(4 << 20));  // one buffer, reused
    std::vector<Bytes> held;
    for (int i = 0; i < 5; ++i) held.push_back(pool.take(i < 2 ? (4 << 20) : 1000));
    for (auto& b : held) pool.give(std::move(b));
    EXPECT_EQ(pool.stats().spares, 3u);  // the other two were freed

    // A smaller stream: buffers of the larger one are let go at once, and
    // one larger than the new size is not kept when given back.
    pool.fit(64 << 10, 2);
    auto s = pool.stats();
    EXPECT_LE(s.spares, 2u);
    EXPECT_LE(s.spareBytes, 2u * (64u << 10));
    pool.give(Bytes(1 << 20));
    EXPECT_EQ(pool.stats().spares, s.spares);
    pool.clear();
    EXPECT_EQ(pool.stats().spares, 0u);
    EXPECT_EQ(pool.stats().spareBytes, 0u);
}

// Frames of varying size, three in flight, taken on one thread and given
// back on another: once the buffers have reached the largest size nothing
// more is allocated, and what the pool holds stays bounded.
TEST(BufferPool, SteadyStreamStopsAllocating) {
    BufferPool pool(1 << 20, 8);
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> size(1000, 60000);
    std::vector<Bytes> inFlight;
    auto run = [&](int frames) {
        for (int i = 0; i < frames; ++i) {
            Bytes b = pool.take(i % 50 == 0 ? 60000 : size(random));
            b.resize(b.capacity() / 2);
            inFlight.push_back(std::move(b));
            if (inFlight.size() == 3) {
                pool.give(std::move(inFlight.front()));
                inFlight.erase(inFlight.begin());
            }
        }
    };
    run(200);
    const auto warm = pool.stats();
    run(20000);
    const auto after = pool.stats();
    EXPECT_EQ(after.allocated, warm.allocated);
    EXPECT_EQ(after.taken - warm.taken, 20000u);
    EXPECT_LE(after.spares, 3u);
    EXPECT_LE(after.spareBytes, 3u * 60000u);
}

}  // namespace
}  // namespace common
