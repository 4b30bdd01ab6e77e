#pragma once
// The setup model's system side over the engine's: the full check is
// SetupChecks::probe over the host's ports at the process's offset (a probe
// whose tool is missing gives an absent value, so the window shows a neutral
// row); the wake and firewall fixes are built from what the last check
// found (the interface, its NetworkManager connection, the active
// firewall). The full check also asks the sound server (pactl info).
// Administrator tasks go through the AdminScript it is given (its queue,
// the answer on the main loop): the udev rule that gives the person at the
// computer's seat /dev/uinput, and apt-get for the sound server's tools.
// Addresses are handed to xdg-open.
// On request, an administrator reads what the last check could not (the
// wake setting through ethtool, the firewall's rule listing; see
// SetupChecks::probeAsAdministrator) on the same queue; the checks of the
// next 5 minutes show those answers where they still cannot read the setting
// themselves, until a fix runs or the interface or firewall changes.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HostCore/System/SetupChecks.h"
#include "common/Clock.h"
#include "TolvaneAppCore/AppContext.h"
#include "TolvaneAppCore/SetupModel.h"

namespace tolvane {

class LinuxSetupSystem final : public SetupSystem {
public:
    struct Options {
        // Default: every host port at the process's port offset.
        std::vector<SetupChecks::HostPort> ports;
        // Default: the real programs and files.
        SetupChecks::Probes probes;
        // Default: probeSound().
        std::function<SoundTools()> sound;
        // Default: starts PipeWire's PulseAudio service, else PulseAudio;
        // the error text or nothing.
        std::function<std::optional<std::string>()> startSoundServer;
    };
    // How long an administrator's answers stand in for what the user cannot read.
    static constexpr auto administratorAnswersLast = std::chrono::minutes(5);

    // Whether `pactl` (a name found on PATH or at the Debian paths, or a
    // path) is there and a sound server answers it (3 s at most).
    static SoundTools probeSound(const std::string& pactl = "pactl");
    // `clock` times how long an administrator's answers stand.
    LinuxSetupSystem(AppContext::MainQueue mainQueue, AdminScript& admin, Options options = {},
                     common::Clock& clock = common::systemClock());

    SetupSnapshot runChecks(const std::string& appPath) override;
    bool hasPersistentContentCapture() override;
    Task wakeForNetworkTask() override;
    Task allowInFirewallTask(const std::string& appPath) override;
    Task allowInputTask() override;
    Task installSoundToolsTask() override;
    std::string adminPrompt(AdminAction action) override;
    std::string nothingToChange(AdminAction action) override;
    void runAdmin(const Task& task, const std::string& prompt, Done done) override;
    void openURL(const std::string& url) override;
    void startSoundServer(Done done) override;
    void checkAsAdministrator(Done done) override;

    // What the last full check found (checks run off the main thread).
    SetupChecks::Facts facts() const;

private:
    // What an administrator read, shared with the read on the admin queue.
    struct AdministratorAnswers {
        std::mutex mutex;
        // The report the read started from, and the one it gave.
        std::optional<SetupChecks::Report> asked, answered;
        common::SteadyTime at{};
    };

    AppContext::MainQueue mainQueue_;
    AdminScript& admin_;
    Options options_;
    common::Clock* clock_;
    mutable std::mutex mutex_;
    SetupChecks::Report last_;
    std::shared_ptr<AdministratorAnswers> answers_ = std::make_shared<AdministratorAnswers>();
};

}  // namespace tolvane
