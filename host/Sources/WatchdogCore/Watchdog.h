#pragma once
// The watchdog: a small program of the user's session, started once per login
// beside the app. It opens the app at start when no copy runs, and reopens it
// whenever it quit without the person choosing Quit, which it learns from the
// keep-running marker the app writes in its state folder:
//   present and empty                 the app should run
//   text beginning with "updating"    an update or relaunch is under way;
//                                     hold off while the file is recent (180 s)
//   absent                            the person chose Quit
// Before every open the launch gate looks at the program folder (complete, no
// longer changing, code checks out); opens are at least 10 s apart, and after 5 opens
// within 2 minutes the watchdog pauses for 10 minutes.
//
// Everything runs on one runner (the process's main loop): the watchdog is
// started, timed and destroyed there, and its timers are timers of that
// runner. Times and intervals are read from the clock of the runner's
// scheduler: the back-off, the open spacing, the rate limit and its pause on
// its monotonic time, the marker's age on its calendar time (the file's
// modification time is a calendar time).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "WatchdogCore/LaunchGate.h"
#include "common/Clock.h"
#include "common/Scheduler.h"
#include "common/TaskRunner.h"

namespace tolvane {

namespace platform {
class AppLauncher;
class CodeSignature;
}  // namespace platform

class Watchdog {
public:
    using Seconds = std::chrono::seconds;

    // The app's program in the program folder.
    static constexpr std::string_view appExecutable = "Tolvane";
    // The state folder's name, the same folder the app writes the marker to.
    static constexpr std::string_view stateFolderName = "Korvel";
    // Every log line begins with this.
    static constexpr std::string_view logPrefix = "Korvel watchdog: ";
    // The reasons for an open, as logged.
    static constexpr std::string_view loginReason = "login";
    static constexpr std::string_view quitReason = "it quit without the person choosing Quit";

    static constexpr Seconds tickInterval{3};
    static constexpr Seconds updateHold{180};
    static constexpr Seconds openSpacing{10};
    static constexpr Seconds launchWindow{120};
    static constexpr std::size_t launchesPerWindow = 5;
    static constexpr Seconds pauseLength{600};
    static constexpr Seconds appIDPatience{300};
    static constexpr Seconds quietLookInterval{60};

    // Receives whole log lines (prefix included); may be called from any thread.
    using LogSink = std::function<void(const std::string& line)>;

    // Lives on `runner`: made, started and destroyed there.
    Watchdog(std::filesystem::path appFolder, std::filesystem::path markerFolder, platform::AppLauncher& launcher,
             const platform::CodeSignature& signatures, LogSink log, common::TaskRunner& runner);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // The program folder a watchdog executable watches: the one it lies in.
    static std::filesystem::path folderOf(const std::filesystem::path& executable);
    // Writes a line to the system log (syslog), unchanged.
    static void systemLog(const std::string& line);

    // Looks for the app's identifier in the folder's app-release until it is
    // found (only an identifier of letters, digits, '-' and '.' names the
    // marker file: anything else could lead elsewhere; 2, 4, 8, 16, then
    // 30 s apart; after 5 minutes every 60 s, quietly), then starts watching:
    // logs "watching", opens the app for the login when it does not run, and
    // starts the 3-second tick.
    void start();

    // The app's identifier and the marker, once known.
    const std::optional<std::string>& appID() const { return appID_; }
    const std::filesystem::path& marker() const { return marker_; }

    // Whether the app should be reopened now: it does not run, the marker
    // exists and no update is under way.
    bool shouldReopen();
    // Whether the marker begins with "updating" and was written within the
    // last 180 s.
    bool updateInProgress() const;
    // One look through the launch gate, and what its decision asks for.
    void openWhenReady(const std::string& reason, std::function<bool()> stillWanted);
    // Opens the app within the spacing and rate limits.
    void openApp(const std::string& reason);
    // The 3-second tick.
    void tick();

private:
    void lookForAppID();
    std::optional<std::string> readAppID() const;
    void beginWatching(std::string appID);
    bool signatureIsValid();
    bool heldBack(common::SteadyTime now) const;
    void log(std::string_view message) const;

    const std::filesystem::path appFolder_;
    const std::filesystem::path markerFolder_;
    platform::AppLauncher& launcher_;
    const platform::CodeSignature& signatures_;
    const LogSink log_;
    // The timers below are its own and go with the watchdog: none runs after.
    common::TaskRunner& runner_;
    const common::Clock& clock_;

    // Waiting for the app's identifier.
    int idAttempts_ = 0;
    double idSecondsWaited_ = 0;
    bool idQuiet_ = false;
    common::Timer idTimer_;

    std::optional<std::string> appID_;
    std::filesystem::path marker_;
    std::vector<common::SteadyTime> recentLaunches_;
    std::optional<common::SteadyTime> pausedUntil_;  // nothing: the distant past
    std::optional<common::SteadyTime> lastOpen_;     // nothing: the distant past
    LaunchGate gate_;
    bool gateCheckPending_ = false;
    std::optional<std::string> lastWaitReason_;
    common::Timer deferredLook_;
    common::Timer tick_;
};

}  // namespace tolvane
