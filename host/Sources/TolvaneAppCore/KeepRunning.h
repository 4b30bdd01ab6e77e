#pragma once
// The app's side of the keep-running marker and of the watchdog login item.
// The marker is "<bundle id>.keep-running" in the state folder:
//   present and empty           the app should be running
//   text beginning "updating"   an update or relaunch is under way
//   absent                      the person chose Quit
// It is written whole (a reader in another process sees the old contents,
// the new ones, or no file). No marker operation reports a failure.
// The watchdog login item is the agent "<bundle id>.watchdog.plist".

#include <filesystem>
#include <optional>
#include <string>

#include "Platform/Autostart.h"

namespace tolvane {

class KeepRunning {
public:
    // The identifier used when the app does not run from an application folder.
    static constexpr const char* fallbackIdentifier = "com.brisalt.tolvane";

    KeepRunning(std::filesystem::path stateDirectory, std::optional<std::string> bundleIdentifier);

    const std::string& identifier() const { return identifier_; }
    std::filesystem::path marker() const;
    void markRunning() const;
    void markUpdating() const;
    void clearMarker() const;

    // The watchdog agent's login item.
    platform::Autostart::Item agent() const;
    // The login item of earlier versions that opened the app itself.
    platform::Autostart::Item mainApp() const;

    // Why the watchdog can't start the copy in `bundle` at login (the text a
    // person reads), or none when it can: the program runs from an
    // application folder that holds the watchdog and the signed manifest the
    // watchdog checks before it opens the app (an installed package), not
    // from a build folder.
    static std::optional<std::string> loginItemUnavailable(const std::optional<std::filesystem::path>& bundle);

private:
    void write(std::string_view contents) const;

    std::filesystem::path stateDirectory_;
    std::string identifier_;
};

}  // namespace tolvane
