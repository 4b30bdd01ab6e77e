/*
 * Starts a delayed copy of the program and then asks this one to quit. quitAndReopen() starts the
 * child before it asks for termination, so a failed start leaves the app open, with its marker set
 * back to running.
 */
#include "TolvaneAppCore/AppRelaunch.h"

#include <chrono>
#include <cstring>

#include "common/Log.h"
#include "common/Process.h"

namespace tolvane {

// An empty `spawn` selects spawnDetached(). `keepRunning` is held by reference and must outlive
// this object.
AppRelaunch::AppRelaunch(const KeepRunning& keepRunning, std::filesystem::path target, std::function<void()> terminate,
                         Spawn spawn)
    : keepRunning_(keepRunning),
      target_(std::move(target)),
      terminate_(std::move(terminate)),
      spawn_(spawn ? std::move(spawn) : Spawn(&AppRelaunch::spawnDetached)) {}

std::vector<std::string> AppRelaunch::command(const std::filesystem::path& target) { return {target.string()}; }

std::optional<std::string> AppRelaunch::spawnDetached(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::string("nothing to start");
    // The child outlives this process, which does not wait for it.
    if (const int error = common::startDetached(argv, std::chrono::seconds(1))) return std::string(std::strerror(error));
    return std::nullopt;
}

void AppRelaunch::quitAndReopen() {
    // Marked before the child is started, so the marker is already in place when the quit begins.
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
