#pragma once
// This test program's eventfd is the C library's, except that a test can
// make the next one fail as when the process has no descriptor left
// (EMFILE): what a server does when an I/O loop of its cannot start.

#include <atomic>

namespace tolvane::testing {

// Set: the next eventfd of the process fails; that failure clears it.
extern std::atomic<bool> failNextEventfd;

}  // namespace tolvane::testing
