/*
 * Builds the app's context from the running process: the executable's path leads to the program
 * folder, and that folder's app-release to the identifier and the version. forProcess() takes the
 * path from the platform's host info, while identifierOfThisProgram() reads the /proc/self/exe
 * link itself and so needs no platform.
 */
#include "TolvaneAppCore/AppContext.h"

#include "HostCore/Core/Brand.h"
#include "Platform/ProgramFolder.h"
#include "common/Files.h"
#include "common/MainLoop.h"

namespace tolvane {

namespace fs = std::filesystem;

AppContext AppContext::forProcess(platform::Platform platform, common::MainLoop& main,
                                  std::optional<std::string> programVersion) {
    AppContext c;
    // Has to come before the move of `platform` below, which empties it; without host info the
    // path stays empty.
    c.executablePath = platform.hostInfo ? platform.hostInfo->executablePath() : fs::path();
    c.platform = std::move(platform);
    c.mainQueue = [&main](std::function<void()> work) { main.post(std::move(work)); };
    c.mainLoop = &main;
    c.runPosted = [&main] { main.runPending(); };
    c.programFolder = platform::ProgramFolder::around(c.executablePath);
    if (c.programFolder) {
        const auto release = platform::ProgramFolder::readRelease(*c.programFolder);
        if (release) {
            c.appIdentifier = release->identifier;
            c.appVersion = release->version;
        }
    }
    if (!c.appVersion) c.appVersion = std::move(programVersion);
    c.stateDirectory = Brand::stateDirectory();
    c.logsDirectory = Brand::logsDirectory();
    c.snapshotMode = common::environment("TOLVANE_SNAPSHOT_DIR").has_value();
    return c;
}

std::optional<std::string> AppContext::identifierOfThisProgram() {
    std::error_code ec;
    const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    // The error_code overload does not throw for a link that can't be read, so that case ends here
    // as "no identifier".
    if (ec) return std::nullopt;
    const auto folder = platform::ProgramFolder::around(executable);
    if (!folder) return std::nullopt;
    const auto release = platform::ProgramFolder::readRelease(*folder);
    if (!release) return std::nullopt;
    return release->identifier;
}

}  // namespace tolvane
