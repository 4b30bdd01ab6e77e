#include "common/Allocator.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>

namespace common {
namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TOLVANE_OWN_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOLVANE_OWN_ALLOCATOR 1
#endif

// glibc moves its mmap threshold up to the size of each mapped block that is
// freed, after which blocks of that size stay in the arenas once freed. With
// the settings applied, a block freed once is mapped again the next time.
TEST(Allocator, LargeBlocksStayMappedAfterOneWasFreed) {
#if defined(TOLVANE_OWN_ALLOCATOR) || !defined(__GLIBC__)
    GTEST_SKIP() << "the sanitizer's allocator (or a C library other than glibc) serves this build";
#else
    if (!configureAllocator()) GTEST_SKIP() << "the environment sets the allocator up";
    void* first = std::malloc(4 << 20);
    ASSERT_NE(first, nullptr);
    static_cast<volatile char*>(first)[0] = 1;
    std::free(first);
    const auto before = mallinfo2().hblks;
    void* second = std::malloc(1 << 20);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(mallinfo2().hblks, before + 1);  // mapped on its own
    std::free(second);
    EXPECT_EQ(mallinfo2().hblks, before);       // and unmapped when freed
#endif
}

}  // namespace
}  // namespace common
