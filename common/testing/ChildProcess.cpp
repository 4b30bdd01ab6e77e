/*
 * Reads a child program's first output line against a deadline, and runs a function in a forked
 * process to get its result as an exit status.
 */
#include "common/testing/ChildProcess.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace common::testing {

std::optional<std::string> readFirstLine(Subprocess& child, std::chrono::milliseconds limit, std::string* why) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    const int fd = child.outputDescriptor();
    while (line.find('\n') == std::string::npos) {
        // Recomputed on each pass, so output arriving in pieces cannot extend the limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            if (why) *why = "it said nothing in time";
            return std::nullopt;
        }
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        // After a timeout the check at the top of the loop ends the wait.
        if (r <= 0) continue;
        char buf[256];
        const auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            if (why) *why = "it ended before it was ready";
            return std::nullopt;
        }
        line.append(buf, static_cast<std::size_t>(n));
    }
    // Bytes read beyond the line feed are dropped.
    return line.substr(0, line.find('\n'));
}

int inChild(const std::function<int()>& body) {
    const pid_t child = ::fork();
    // _exit skips the exit handlers and stdio buffers inherited from the parent.
    if (child == 0) ::_exit(body());
    int status = 0;
    ::waitpid(child, &status, 0);
    // SIGKILL, signal 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace common::testing
