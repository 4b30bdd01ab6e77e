#include "TolvaneAppCore/AppRelaunch.h"

#include <cstring>

#include "common/Log.h"
#include "common/Process.h"

namespace tolvane {

AppRelaunch::AppRelaunch(const KeepRunning& keepRunning, std::filesystem::path target, std::function<void()> terminate,
                         Spawn spawn)
    : keepRunning_(keepRunning),
      target_(std::move(target)),
      terminate_(std::move(terminate)),
      spawn_(spawn ? std::move(spawn) : Spawn(&AppRelaunch::spawnDetached)) {}

std::vector<std::string> AppRelaunch::command(const std::filesystem::path& target) {
    return {"/bin/sh", "-c", "sleep 1; exec \"$0\" >/dev/null 2>&1", target.string()};
}

std::optional<std::string> AppRelaunch::spawnDetached(const std::vector<std::string>& argv) {
    common::ProcessOptions options;
    options.argv = argv;
    options.stdoutMode = common::ProcessOptions::Output::null;
    options.stderrMode = common::ProcessOptions::Output::null;
    options.newSession = true;
    int launchError = 0;
    // The child outlives this process; it is not waited for.
    auto child = common::Subprocess::spawn(options, &launchError);
    if (!child) return std::string(std::strerror(launchError));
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
