#pragma once
// How the C library's allocator is set up for a process that runs for weeks
// and makes and ends threads with every streaming session.
//
// By default glibc raises its mmap threshold each time a large block that was
// mapped is freed, so that from then on blocks of that size come from the
// heap of whichever thread's arena allocated them and stay there when freed;
// with one arena per thread (up to eight per processor) each session's
// threads leave megabytes behind in arenas that are not given back. A fixed
// threshold keeps large blocks (pictures, encoder buffers) mapped, so they go
// back to the system when freed, and a small fixed arena count keeps freed
// small blocks where the next session's threads find them.

#include <cstddef>

namespace common {

struct AllocatorSettings {
    // Blocks of at least this many bytes are mapped on their own and
    // unmapped when freed.
    std::size_t mmapThreshold = 128 * 1024;
    // The most arenas threads share.
    int arenas = 2;
};

// Applies `settings` to the process's allocator; call once, early in main,
// before threads start. False when the allocator refused one of them, or
// when the environment sets the allocator up (GLIBC_TUNABLES,
// MALLOC_ARENA_MAX, MALLOC_MMAP_THRESHOLD_): then it is left as that says.
bool configureAllocator(const AllocatorSettings& settings = {});

// In a build with the leak checker (AddressSanitizer), checks now for memory
// that nothing reaches any more and ends the process with the checker's exit
// status when there is some: for programs that leave through _Exit, which
// skips the check at exit. Does nothing in other builds.
void checkForLeaks();

}  // namespace common
