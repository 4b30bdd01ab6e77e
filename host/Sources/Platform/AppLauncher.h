#pragma once
// The system's service for applications: whether an application with a given
// identifier runs for this user, and opening the application in a program
// folder (Platform/ProgramFolder.h) the way the desktop would, detached from
// the caller.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tolvane::platform {

class AppLauncher {
public:
    struct OpenConfiguration {
        // Bring the application to the front.
        bool activates = true;
        // List it among the user's recent items.
        bool addsToRecentItems = true;
    };
    // Nothing when the application was started, else a description of why
    // it could not be.
    using Completion = std::function<void(std::optional<std::string> error)>;

    virtual ~AppLauncher() = default;
    // Whether a process of this user runs the application that has this
    // identifier.
    virtual bool isRunning(const std::string& appIdentifier) = 0;
    // Starts the application in `folder`; `done` runs once, on a thread of the
    // backend's choosing.
    virtual void open(const std::filesystem::path& folder, const OpenConfiguration& configuration, Completion done) = 0;
};

}  // namespace tolvane::platform
