#pragma once
// Quitting the app and opening it again a second later (after a permission
// that takes effect only in a new process). The marker says "updating"
// meanwhile, so that the watchdog does not race the relaunch.
//
// A detached child (common::startDetached: a session of its own, no child of
// this process) starts the app again one second later: no shell, the target
// path is its program; a target that cannot be run is reported at once. The program is started
// again itself (from a program folder that is its "Tolvane", as the desktop
// opens the app). Output goes nowhere.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "TolvaneAppCore/KeepRunning.h"

namespace tolvane {

class AppRelaunch {
public:
    // Starts the argument vector detached; nothing on success, else why not.
    using Spawn = std::function<std::optional<std::string>(const std::vector<std::string>& argv)>;

    // `target`: the program to start again.
    // `terminate`: asks the application to quit by its normal path.
    AppRelaunch(const KeepRunning& keepRunning, std::filesystem::path target, std::function<void()> terminate,
                Spawn spawn = {});

    void quitAndReopen();

    // The child's argument vector for `target`.
    static std::vector<std::string> command(const std::filesystem::path& target);
    // Starts a detached child in a session of its own that runs `argv`
    // (argv[0] a path) a second later.
    static std::optional<std::string> spawnDetached(const std::vector<std::string>& argv);

private:
    const KeepRunning& keepRunning_;
    std::filesystem::path target_;
    std::function<void()> terminate_;
    Spawn spawn_;
};

}  // namespace tolvane
