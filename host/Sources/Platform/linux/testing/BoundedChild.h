#pragma once
// Runs a piece of a test in a forked copy of the test process, for tests
// whose failure is a hang (a deadlock between threads): the copy is killed
// when it takes too long, and the rest of the test binary goes on.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace tolvane::platform::testing {

// `body`'s exit code, or nothing when it was still running after `limit`.
// The copy starts with only the calling thread: `body` makes what it uses
// (connections, threads) itself and is left by _exit, without destructors.
inline std::optional<int> runInChild(const std::function<int()>& body, std::chrono::milliseconds limit) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) ::_exit(body());
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace tolvane::platform::testing
