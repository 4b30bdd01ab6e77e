#include "HostCore/Core/testing/FailingEventfd.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace tolvane::testing {

std::atomic<bool> failNextEventfd{false};

}  // namespace tolvane::testing

// Takes the place of the C library's eventfd in this test program.
extern "C" int eventfd(unsigned int count, int flags) noexcept {
    if (tolvane::testing::failNextEventfd.exchange(false)) {
        errno = EMFILE;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_eventfd2, count, flags));
}
