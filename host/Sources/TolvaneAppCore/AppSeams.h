#pragma once
// What the app model reaches beyond HostController: engine parts that join
// the engine one by one (microphone, keeping awake, session alerts, remote
// access), the system's login-window and restart actions, the person at the
// Mac (alerts, a user-interface matter), and the feedback upload. Each is an
// interface or a set of callbacks, so the model works, and is tested, with
// whichever of them exist; an absent part's steps are skipped.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "HostCore/Engine/HostController.h"
#include "HostCore/Roamwise/RoamwiseAccount.h"
#include "HostCore/Roamwise/RoamwiseController.h"
#include "HostCore/System/DiskUnlock.h"

namespace tolvane {

class SessionNotices;

// The microphone bridge's state as the app shows it.
enum class MicState { driverMissing, waiting, receiving, unavailable };

// The remote-access controller as the app uses it.
class RoamwiseSwitch {
public:
    virtual ~RoamwiseSwitch() = default;
    virtual bool isEnabled() const = 0;
    // Stores the setting and starts or stops remote access.
    virtual void setEnabled(bool on) = 0;
    // Calls `observer` with the current state at once and with every later
    // state, on the main thread, for as long as the returned token lives.
    virtual std::shared_ptr<void> subscribe(std::function<void(const RoamwiseState&)> observer) = 0;

    // The host's sign-in to the account service (none: this engine has no
    // sign-in). signIn and signOut give the text to show when they fail.
    virtual std::optional<RoamwiseAccount::Status> account() const { return std::nullopt; }
    virtual std::optional<std::string> signIn(const std::string& address, const std::string& credential) {
        (void)address;
        (void)credential;
        return std::string("This copy of Korvel can't sign in.");
    }
    virtual std::optional<std::string> signOut() { return std::nullopt; }
};

// The engine as the app model owns it.
struct EngineParts {
    std::unique_ptr<HostController> controller;

    struct Mic {
        std::function<MicState()> state;
        std::function<std::optional<std::string>()> deviceName;
        // The input switcher's isEnabled.
        std::function<void(bool)> setSwitchesInput;
    };
    std::optional<Mic> mic;
    // The keep-awake object's isEnabled.
    std::function<void(bool)> setKeepAwake;
    struct Alerts {
        std::function<void(bool)> setLockWhenSessionEnds;
        std::function<void(bool)> setNotifyOnConnect;
        std::function<void(std::shared_ptr<SessionNotices>)> setNotices;
        // The connect notice's last sentence: how to end the session here.
        std::function<void(std::string)> setEndHint;
    };
    std::optional<Alerts> sessionAlerts;
    std::shared_ptr<RoamwiseSwitch> roamwise;
};

// What a restart does to the root file system's disk.
struct RestartDisk {
    DiskUnlock::Report report;
    // What this computer lacks to have the disk unlock itself once (a
    // sentence that says what to install); none: it can.
    std::optional<std::string> oneTimeUnlockMissing;
};

// How setting up the disk's one-time unlock ended.
struct ArmResult {
    enum class Kind {
        armed,
        wrongPassphrase,  // `message`: which device it didn't open, maybe empty
        cancelled,        // the administrator's prompt was dismissed
        failed,           // `message` says why; nothing is left armed
    };
    Kind kind = Kind::failed;
    std::string message;
};

// The system's login-window host and restart actions.
class SystemActions {
public:
    using Done = std::function<void(std::optional<std::string> error)>;
    virtual ~SystemActions() = default;
    // What the root file system's disk does after a restart, probed off the
    // main thread (its programs together take up to a few seconds); `done`
    // runs on the main thread.
    virtual void restartDisk(std::function<void(RestartDisk)> done) = 0;
    // Sets up the disk's one-time unlock for the next start with the disk's
    // passphrase, sealed to the PCRs `pcrs` names, as the administrator (its
    // prompt comes first); `done` runs on the main thread.
    virtual void armRestart(std::string passphrase, std::string pcrs, std::function<void(ArmResult)> done) {
        (void)passphrase, (void)pcrs;
        if (done) done({ArmResult::Kind::failed, "this system can't have its disk unlock itself once"});
    }
    // Takes the one-time unlock away again (the restart did not happen);
    // `done` runs on the main thread.
    virtual void disarmRestart(Done done) {
        if (done) done(std::nullopt);
    }
    // Asks the system to restart, applications quitting first.
    virtual std::optional<std::string> politeRestart() = 0;
    // A restart that nothing on the way can call off unnoticed: accepted
    // (and under way) or refused at once. Used once the one-time unlock is
    // armed.
    virtual std::optional<std::string> unattendedRestart() {
        return std::string("this system offers no restart without questions");
    }
    // Whether that restart asks running programs to quit first.
    virtual bool politeRestartAsksAppsToQuit() = 0;
    virtual bool loginWindowInstalled() = 0;
    virtual bool loginWindowCopyIsCurrent(const std::filesystem::path& programFolder) = 0;
    // `done` runs on the main thread.
    virtual void installLoginWindow(const std::filesystem::path& programFolder, const std::filesystem::path& stateDirectory,
                                    Done done) = 0;
    virtual void uninstallLoginWindow(Done done) = 0;
    // The login screen runs where the login-window host cannot show it (GDM
    // on Wayland); the administrator action that moves it to X, from GDM's
    // next start. `done` runs on the main thread.
    virtual bool loginScreenNeedsX() { return false; }
    virtual void useXForLoginScreen(Done done) {
        if (done) done(std::string("this system has no login screen to change"));
    }
};

// The person at the host: modal alerts.
class AppPrompts {
public:
    struct RestartQuestion {
        std::string message;
        std::string informative;
        // The first (default) button; the second is "Cancel".
        std::string restartButton = "Restart";
        // A masked field for the disk's passphrase, with this placeholder;
        // none: no field. The restart button waits for something typed.
        std::optional<std::string> passphrasePlaceholder;
    };
    struct RestartAnswer {
        enum class Choice { restart, cancel, timedOut };
        Choice choice = Choice::timedOut;
        // What was typed in the passphrase field (restart only).
        std::string passphrase;
    };
    virtual ~AppPrompts() = default;
    // Brings the app in front of other apps.
    virtual void activate() = 0;
    // Runs the restart alert modally (its restart button and "Cancel"); gives
    // timedOut when nobody answered within `timeout`.
    virtual RestartAnswer askRestart(const RestartQuestion& question, std::chrono::seconds timeout) = 0;
    // A modal alert with one button.
    virtual void showAlert(const std::string& message, const std::string& informative) = 0;
    // A modal alert with a first button that does what can't be taken back
    // and "Cancel", the default (Enter and Escape cancel); true for the first.
    virtual bool confirm(const std::string& message, const std::string& informative, const std::string& button) = 0;
};

// The JSON POST of feedback uploads.
class FeedbackTransport {
public:
    struct Reply {
        int status = 0;
        std::string body;
    };
    // `done` runs once, on any thread: the reply, or none when no answer came.
    virtual ~FeedbackTransport() = default;
    virtual void post(const std::string& url, const std::string& json, std::function<void(std::optional<Reply>)> done) = 0;
};

}  // namespace tolvane
