#include "common/Allocator.h"

#include <malloc.h>

#include <cstdlib>

namespace common {

bool configureAllocator(const AllocatorSettings& settings) {
#if defined(__GLIBC__)
    // Settings given through the environment (for measuring) win.
    if (std::getenv("GLIBC_TUNABLES") || std::getenv("MALLOC_ARENA_MAX") || std::getenv("MALLOC_MMAP_THRESHOLD_"))
        return false;
    // Setting the threshold also stops glibc from moving it (and the trim
    // threshold) by itself.
    const bool threshold = mallopt(M_MMAP_THRESHOLD, static_cast<int>(settings.mmapThreshold)) == 1;
    const bool arenas = mallopt(M_ARENA_MAX, settings.arenas) == 1;
    return threshold && arenas;
#else
    (void)settings;
    return false;
#endif
}

void releaseFreedMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace common
