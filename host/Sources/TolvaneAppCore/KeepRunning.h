#pragma once
// The app's side of the keep-running marker and of the watchdog's autostart
// entry (start at login). The marker is "<app id>.keep-running" in the state
// folder:
//   present and empty           the app should be running
//   text beginning "updating"   an update or relaunch is under way
//   absent                      the person chose Quit
// It is written whole (a reader in another process sees the old contents,
// the new ones, or no file). No marker operation reports a failure.
// The watchdog's autostart entry is the agent "<app id>.watchdog".

#include <filesystem>
#include <optional>
#include <string>

#include "Platform/Autostart.h"

namespace tolvane {

class KeepRunning {
public:
    // The identifier used when the app does not run from a program folder.
    static constexpr const char* fallbackIdentifier = "com.brisalt.tolvane";

    KeepRunning(std::filesystem::path stateDirectory, std::optional<std::string> appIdentifier);

    const std::string& identifier() const { return identifier_; }
    std::filesystem::path marker() const;
    void markRunning() const;
    void markUpdating() const;
    void clearMarker() const;

    // The watchdog agent's autostart entry.
    platform::Autostart::Item agent() const;
    // The entry of earlier versions that opened the app itself.
    platform::Autostart::Item mainApp() const;

    // Why the watchdog can't start the copy in `programFolder` at login (the
    // text a person reads), or none when it can: the program runs from a
    // program folder that holds the watchdog and the signed manifest the
    // watchdog checks before it opens the app (an installed package), not
    // from a build.
    static std::optional<std::string> startAtLoginUnavailable(
        const std::optional<std::filesystem::path>& programFolder);

private:
    void write(std::string_view contents) const;

    std::filesystem::path stateDirectory_;
    std::string identifier_;
};

}  // namespace tolvane
