#pragma once
// AppLauncher on Linux, for program folders (Platform/ProgramFolder.h).
//
// Running: a process counts as the application with identifier X when it
// belongs to the effective user and its executable (/proc/<pid>/exe, also
// when the file has since been replaced) is "<name>" in a folder whose
// app-release gives X as its ID and <name> as its main PROGRAM. Other
// programs of the same folder (the watchdog, the remote-access agent)
// therefore do not count.
//
// Opening: the folder's main program is started without arguments, in a
// session of its own (no controlling terminal), in "/", with standard input
// from /dev/null and this process's standard output and error, which under a
// user service manager lead to its journal. The desktop has no "bring to the
// front" or "recent items" for such a start, so the configuration's two
// switches have no effect here. The completion runs on the caller's thread
// before open() returns. Children that have ended are reaped on the next call.

#include <memory>
#include <mutex>
#include <vector>

#include "Platform/AppLauncher.h"

namespace common {
class Subprocess;
}

namespace tolvane::platform {

class LinuxAppLauncher final : public AppLauncher {
public:
    explicit LinuxAppLauncher(std::filesystem::path proc = "/proc");
    ~LinuxAppLauncher() override;

    bool isRunning(const std::string& appIdentifier) override;
    void open(const std::filesystem::path& folder, const OpenConfiguration& configuration, Completion done) override;

private:
    void reapExited();

    std::filesystem::path proc_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<common::Subprocess>> children_;
};

}  // namespace tolvane::platform
