#pragma once
// The setup checklist's model: a readiness snapshot (permissions, microphone,
// network reachability, paired laptops) refreshed every second while the
// setup window is open, a full check of wake, firewall and disk encryption
// every tenth second off the main thread, and the setup actions that need an
// administrator password, one at a time.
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

#include "TolvaneAppCore/AppSeams.h"
#include "TolvaneAppCore/FriendlyProblem.h"

namespace tolvane {

class HostModel;

enum class StepStatus { done, todo };

enum class AdminAction { wakeForNetwork, firewall, microphone };
// The phrase that completes "macOS didn't …".
std::string adminChange(AdminAction action);

enum class RemoteDesktop { notNeeded, unconfirmed, confirmed };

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
    bool operator==(const SetupSnapshot&) const = default;
};

struct SetupState {
    bool screenRecording = false;
    bool accessibility = false;
    RemoteDesktop remoteDesktop = RemoteDesktop::notNeeded;
    MicState mic = MicState::waiting;
    std::optional<SetupSnapshot> checks;
    std::int64_t pairedCount = 0;
    std::optional<std::string> micName;
    bool micDriverInstallable = false;
    bool micDriverOnDisk = false;
    bool operator==(const SetupState&) const = default;

    // Laptops can reach the Mac: keep-awake on, a full check done, wake for
    // network not off, and the firewall not in the way.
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
    // The driver bundle's version, none when unreadable or absent.
    virtual std::optional<std::string> driverVersion(const std::filesystem::path& bundle) = 0;
    virtual std::filesystem::path installedDriver() = 0;
    virtual std::string wakeForNetworkCommand() = 0;
    virtual std::string allowInFirewallCommand(const std::string& appPath) = 0;
    virtual std::string installDriverCommand(const std::filesystem::path& source,
                                             const std::filesystem::path& destination) = 0;
    virtual std::string adminPrompt(AdminAction action) = 0;
    // Runs `command` with administrator rights behind the system's password
    // prompt; `done` runs on the main thread (an error text, or none).
    virtual void runAdmin(const std::string& command, const std::string& prompt, Done done) = 0;
    virtual void openURL(const std::string& url) = 0;
    // Asks the system to prompt for accessibility trust.
    virtual void promptForAccessibility() = 0;
};

class SetupModel : public std::enable_shared_from_this<SetupModel> {
public:
    static constexpr const char* accessibilitySettingsURL =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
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
    bool live() const { return live_; }
    bool checking() const { return checking_; }
    bool watching() const { return timer_.has_value(); }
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
    void askForAccessibility();
    void turnOnWakeForNetwork();
    void allowThroughFirewall();
    void runAdmin(AdminAction action, const std::string& command);
    void installMicrophone();
    void dismissAdminProblem();
    // The user confirmed the Remote Desktop switch.
    void confirmRemoteDesktop();

    // The path that names the app to the firewall.
    std::string appPath() const;
    // The app's own copy of the microphone driver.
    std::filesystem::path appDriver() const;

private:
    SetupModel() = default;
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
    std::optional<std::uint64_t> timer_;
    bool activation_ = false;
    std::int64_t ticks_ = 0;
    bool checking_ = false;
    std::optional<bool> entitled_;
};

}  // namespace tolvane
