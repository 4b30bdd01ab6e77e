#include "TolvaneAppCore/AppRelaunch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/Log.h"

namespace tolvane {

AppRelaunch::AppRelaunch(const KeepRunning& keepRunning, std::filesystem::path target, std::function<void()> terminate,
                         Spawn spawn)
    : keepRunning_(keepRunning),
      target_(std::move(target)),
      terminate_(std::move(terminate)),
      spawn_(spawn ? std::move(spawn) : Spawn(&AppRelaunch::spawnDetached)) {}

std::vector<std::string> AppRelaunch::command(const std::filesystem::path& target) { return {target.string()}; }

std::optional<std::string> AppRelaunch::spawnDetached(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::string("nothing to start");
    // Everything the child needs is made before the fork: after it, the child
    // of this threaded process calls only async-signal-safe functions.
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return std::string(std::strerror(errno));
    if (pid == 0) {
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        struct timespec second {1, 0};
        while (::nanosleep(&second, &second) != 0 && errno == EINTR) {
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    // The child outlives this process; it is not waited for.
    return std::nullopt;
}

void AppRelaunch::quitAndReopen() {
    keepRunning_.markUpdating();
    if (const auto error = spawn_(command(target_))) {
        Log::warn("app", "couldn't schedule the reopen: " + *error);
        keepRunning_.markRunning();
        return;
    }
    Log::info("app", "quitting to reopen");
    if (terminate_) terminate_();
}

}  // namespace tolvane
