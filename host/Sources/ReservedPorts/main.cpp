// ReservedPorts COMMAND [ARGUMENT...]: runs COMMAND with VDHOST_PORT_OFFSET
// set to a host port offset reserved as the tests reserve theirs (every port
// of the host's layout locked for this process in the machine-wide lock
// file, and free now), so that a host started beside running tests takes no
// port of theirs. The locks are held here until the command ends (the lock
// file is not handed to it); the status is the command's, 128 + the signal's
// number when a signal ended it. The package check
// (scripts/package-check.sh) starts the installed host through it.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "HostCore/Core/testing/PortOffset.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ReservedPorts COMMAND [ARGUMENT...]\n");
        return 2;
    }
    std::uint16_t offset = 0;
    try {
        offset = tolvane::testing::reservedPortOffset();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ReservedPorts: %s\n", e.what());
        return 1;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        std::fprintf(stderr, "ReservedPorts: fork: %s\n", std::strerror(errno));
        return 1;
    }
    if (child == 0) {
        ::setenv("VDHOST_PORT_OFFSET", std::to_string(offset).c_str(), 1);
        ::execvp(argv[1], argv + 1);
        std::fprintf(stderr, "ReservedPorts: %s: %s\n", argv[1], std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return 1;
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
