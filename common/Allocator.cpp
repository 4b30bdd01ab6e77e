#include "common/Allocator.h"

#include <malloc.h>

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define TOLVANE_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLVANE_LEAK_CHECKER 1
#endif
#endif
#ifdef TOLVANE_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif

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

void checkForLeaks() {
#ifdef TOLVANE_LEAK_CHECKER
    __lsan_do_leak_check();
#endif
}

}  // namespace common
