#pragma once
// What the app's logic needs from the process: the platform record, time and
// timers, the way onto the main thread, and where it runs from. The process
// builds one with forProcess(); tests build their own with sim backends, a
// manual clock and a main queue and loop they drain themselves.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Platform/Platform.h"
#include "common/Clock.h"
#include "common/Scheduler.h"

namespace common {
class MainLoop;
class TaskRunner;
}  // namespace common

namespace tolvane {

struct AppContext {
    // Runs work later on the main thread, in order (the main queue and the
    // main run loop are one here).
    using MainQueue = std::function<void(std::function<void()>)>;

    platform::Platform platform;
    const common::Clock* clock = &common::systemClock();
    common::Scheduler* scheduler = &common::systemScheduler();
    MainQueue mainQueue;
    // The main thread's runner (the program's main loop): timers of the app's
    // logic are made through it and fire there.
    common::TaskRunner* mainLoop = nullptr;
    // Runs, on the main thread, the work posted to the main queue and loop
    // so far (and what it posts): the app about to end runs the engine's
    // last work so (its notices). None: nothing to run.
    std::function<void()> runPosted;
    // The program folder the program runs from (Platform/ProgramFolder.h);
    // none outside one.
    std::optional<std::filesystem::path> programFolder;
    // Its app-release's ID; none outside a program folder.
    std::optional<std::string> appIdentifier;
    // Its app-release's VERSION_ID, else the program's own version.
    std::optional<std::string> appVersion;
    // The running program.
    std::filesystem::path executablePath;
    // The state folder and the logs folder (Brand's).
    std::filesystem::path stateDirectory;
    std::filesystem::path logsDirectory;
    // TOLVANE_SNAPSHOT_DIR is present in the environment (any value).
    bool snapshotMode = false;

    // Whether the program runs from a program folder.
    bool inProgramFolder() const { return programFolder.has_value(); }

    // The context of this process: the Linux platform, the system clock and
    // scheduler, the program's main loop `main` (which must outlive the
    // context), Brand's folders, the program folder around /proc/self/exe
    // and its app-release; `programVersion` where no app-release names one
    // (a program run from where the build put it).
    static AppContext forProcess(platform::Platform platform, common::MainLoop& main,
                                 std::optional<std::string> programVersion = std::nullopt);
    // The identifier forProcess() gives this program (its program folder's
    // app-release's ID; none outside one), known before any platform is made.
    static std::optional<std::string> identifierOfThisProgram();
};

}  // namespace tolvane
