#pragma once
// The setup checklist's model: a readiness snapshot (the picture's display,
// the input path, microphone, network reachability, paired laptops)
// refreshed every second while the setup window is open, a full check of
// wake, firewall, disk encryption and the sound server every tenth second off
// the main thread, and the setup actions that need an administrator
// password, one at a time.
//
// A live model reads the engine through the app model; a fixed model (for
// sample renderings) holds given values and ignores every call.
// Main thread only; the full check runs on the background runner and its
// result comes back through the main queue.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "HostCore/System/AdministratorTasks.h"
#include "Platform/ShellExtension.h"
#include "TolvaneAppCore/AppSeams.h"
#include "TolvaneAppCore/FriendlyProblem.h"
#include "common/Scheduler.h"
#include "common/Status.h"

namespace tolvane {

class HostModel;

enum class StepStatus { done, todo };

// readSettings: an administrator reads the settings the user cannot (the
// wake setting, the firewall's rules), on request only.
enum class AdminAction { wakeForNetwork, firewall, microphone, input, readSettings };
// The phrase that completes "The system didn't …".
std::string adminChange(AdminAction action);

enum class RemoteDesktop { notNeeded, unconfirmed, confirmed };

// Where the picture the laptop sees comes from: an X display that answers,
// a Wayland desktop that serves it (its compositor, or the ScreenCast portal
// once allowed), a desktop that shares its screen only after the person
// allows it once in the portal's dialog, or nothing to show.
enum class PictureSource { x11, wayland, needsConsent, noDisplay };

// How the laptop's keyboard and mouse reach this computer: the X display's
// XTEST extension, a virtual device through /dev/uinput, the Wayland
// compositor's own, the desktop's RemoteDesktop portal (allowed, or waiting
// for the person to allow it once), or none (uinput missing or not writable
// for this user).
enum class InputPath { xtest, uinput, compositor, portal, portalConsent, blocked };

// What the portal's dialog is asked for.
enum class Consent { picture, input };
// A dialog that gave nothing: which one, and why (the platform's status).
using ConsentProblem = std::pair<Consent, common::Status>;

namespace platform {
class AccessibilityTrust;
}
// How input reaches the desktop, from what the platform's trust says; a
// backend that does not say goes by whether the picture is the X display's.
InputPath inputPath(const platform::AccessibilityTrust* trust, bool xDisplay);

// What the laptop's microphone needs of the sound server: its command-line
// tools (pactl, in the Debian package "pulseaudio-utils") and a server
// (PipeWire's PulseAudio service, or PulseAudio) that answers them.
enum class SoundTools { ready, missing, serverDown };
// The Debian package that carries pactl.
inline constexpr const char* soundToolsPackage = AdministratorTasks::soundToolsPackage;

struct SetupSnapshot {
    struct Firewall {
        bool enabled = false;
        bool blocksAll = false;
        std::optional<bool> appBlocked;
        bool operator==(const Firewall&) const = default;
    };
    std::optional<bool> wakeForNetwork;
    std::optional<bool> fileVaultOn;
    std::optional<Firewall> firewall;
    std::optional<SoundTools> sound;
    // Something unknown above is known to root: an administrator could read it.
    bool administratorCanTell = false;
    bool operator==(const SetupSnapshot&) const = default;
};

struct SetupState {
    PictureSource picture = PictureSource::noDisplay;
    // The X display named by DISPLAY, when one is.
    std::optional<std::string> display;
    // The Wayland display named by WAYLAND_DISPLAY, when one is, and the
    // Wayland desktop captured ("GNOME (Mutter)"; empty when none is).
    std::optional<std::string> wayland;
    std::string waylandDesktop;
    // Why the desktop refuses this program its own screen sharing and input
    // (ScreenCaptureAccess::refusal); empty when it does not.
    std::string desktopRefusal;
    InputPath input = InputPath::blocked;
    RemoteDesktop remoteDesktop = RemoteDesktop::notNeeded;
    MicState mic = MicState::waiting;
    std::optional<SetupSnapshot> checks;
    std::int64_t pairedCount = 0;
    std::optional<std::string> micName;
    // On a desktop whose shell needs the host's own extension to stream its
    // lock screen and its login screen (GNOME on Wayland): true, and the
    // extension's status once read (none before the first full check).
    bool shellExtensionApplies = false;
    std::optional<platform::ShellExtension::Status> shellExtension;
    bool operator==(const SetupState&) const = default;

    bool shellExtensionOn() const {
        return shellExtension && shellExtension->state == platform::ShellExtension::State::on;
    }

    bool pictureReady() const { return picture == PictureSource::x11 || picture == PictureSource::wayland; }
    bool inputReady() const { return input != InputPath::blocked && input != InputPath::portalConsent; }
    // Laptops can reach this computer: keep-awake on, a full check done,
    // Wake-on-LAN not off, and the firewall not in the way.
    bool reachable(bool keepAwake) const;
    // Finished numbered steps, 0 to 5.
    int doneCount(bool keepAwake) const;
};

// Compares version texts with runs of digits taken as numbers ("1.10" > "1.9").
int numericCompare(std::string_view a, std::string_view b);

// What the setup model asks of the system.
class SetupSystem {
public:
    using Done = std::function<void(std::optional<std::string> error)>;
    virtual ~SetupSystem() = default;
    // Runs the system tools; blocks; called off the main thread.
    virtual SetupSnapshot runChecks(const std::string& appPath) = 0;
    // Whether the app carries the entitlement that makes the Remote Desktop switch matter.
    virtual bool hasPersistentContentCapture() = 0;
    // The administrator tasks of the fixes (AdministratorTasks.h); an empty
    // task when the last check found nothing to change (nothingToChange says why).
    using Task = AdministratorTasks::Task;
    virtual Task wakeForNetworkTask() = 0;
    virtual Task allowInFirewallTask(const std::string& appPath) = 0;
    // Lets the person at the computer's seat write /dev/uinput.
    virtual Task allowInputTask() = 0;
    // Installs the sound server's command-line tools.
    virtual Task installSoundToolsTask() = 0;
    virtual std::string adminPrompt(AdminAction action) = 0;
    // Why the fix of `action` has no task.
    virtual std::string nothingToChange(AdminAction action) {
        (void)action;
        return "Korvel found nothing here that it can change for this.";
    }
    // Runs `task` with administrator rights behind the system's password
    // prompt; `done` runs on the main thread (an error text, or none).
    virtual void runAdmin(const Task& task, const std::string& prompt, Done done) = 0;
    virtual void openURL(const std::string& url) = 0;
    // Starts this user's sound server; `done` runs on the main thread.
    virtual void startSoundServer(Done done) = 0;
    // Has an administrator read what the last check could not (behind the
    // system's password prompt); the next checks show it. `done` runs on the
    // main thread.
    virtual void checkAsAdministrator(Done done) {
        if (done) done(std::string("Reading these settings as an administrator isn't offered here."));
    }
};

class SetupModel : public std::enable_shared_from_this<SetupModel> {
public:
    using Background = std::function<void(std::function<void()>)>;
    struct AdminProblem {
        AdminAction action;
        FriendlyProblem problem;
        bool operator==(const AdminProblem&) const = default;
    };

    // A live model. `background`: where the full check runs (default: the global pool).
    SetupModel(std::shared_ptr<HostModel> model, std::shared_ptr<SetupSystem> system, Background background = {});
    // A fixed model holding exactly these values.
    static std::shared_ptr<SetupModel> fixed(SetupState state, std::optional<AdminAction> working,
                                             std::optional<AdminProblem> adminProblem);
    ~SetupModel();
    SetupModel(const SetupModel&) = delete;
    SetupModel& operator=(const SetupModel&) = delete;

    const SetupState& state() const { return state_; }
    const std::optional<AdminAction>& working() const { return working_; }
    const std::optional<AdminProblem>& adminProblem() const { return adminProblem_; }
    // The shell extension being turned on, and why the last try failed.
    bool enablingShellExtension() const { return enablingShellExtension_; }
    const std::optional<std::string>& shellExtensionProblem() const { return shellExtensionProblem_; }
    // The portal's dialog being answered, and why the last one gave nothing.
    const std::optional<Consent>& asking() const { return asking_; }
    const std::optional<ConsentProblem>& consentProblem() const { return consentProblem_; }
    bool live() const { return live_; }
    bool checking() const { return checking_; }
    bool watching() const { return timer_.active(); }
    std::int64_t ticks() const { return ticks_; }
    std::function<void()> onChange;

    void startWatching();
    // The window went away: the timer and the activation observer end.
    void stopWatching();
    // The application became active (delivered only while watching).
    void applicationDidBecomeActive();
    void refreshQuick();
    void refreshChecks();
    void openSettings(const std::string& url);
    void turnOnWakeForNetwork();
    void allowThroughFirewall();
    // Installs the udev rule that gives the seat's user /dev/uinput.
    void allowInput();
    void runAdmin(AdminAction action, const SetupSystem::Task& task);
    // Shows the portal's dialog so the person allows the picture or the
    // input once (its grant is kept); asked off the main thread, then checked again.
    void askForConsent(Consent what);
    // Turns the desktop shell's extension on for this user (off the main
    // thread), then reads its status again.
    void enableShellExtension();
    // Asks an administrator to read the settings the last check could not.
    void checkAsAdministrator();
    // Installs the Debian package with pactl.
    void installSoundTools();
    // Starts the user's sound server, then checks again.
    void startSoundServer();
    void dismissAdminProblem();
    // The user confirmed the Remote Desktop switch.
    void confirmRemoteDesktop();

    // The path that names the app to the firewall.
    std::string appPath() const;

private:
    SetupModel() = default;
    void tick();
    // Runs one administrator step (`start` hands `done` on), then checks again.
    void asAdministrator(AdminAction action, std::function<void(SetupSystem::Done)> start);
    template <typename T>
    void set(T& field, T value) {
        field = std::move(value);
        if (onChange) onChange();
    }

    bool live_ = false;
    std::shared_ptr<HostModel> model_;
    std::shared_ptr<SetupSystem> system_;
    Background background_;
    SetupState state_;
    std::optional<AdminAction> working_;
    std::optional<AdminProblem> adminProblem_;
    std::optional<Consent> asking_;
    std::optional<ConsentProblem> consentProblem_;
    bool enablingShellExtension_ = false;
    std::optional<std::string> shellExtensionProblem_;
    common::Timer timer_;
    bool activation_ = false;
    std::int64_t ticks_ = 0;
    bool checking_ = false;
    std::optional<bool> entitled_;
};

}  // namespace tolvane
