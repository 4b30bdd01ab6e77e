#pragma once
// The setup model's system side over the engine's: the full check is
// SetupChecks::probe over the host's ports at the process's offset (a probe
// whose tool is missing gives an absent value, so the window shows a neutral
// row); the wake and firewall fixes are built from what the last check
// found (the interface, its NetworkManager connection, the active
// firewall). Administrator commands go through the
// AdminScript it is given (its queue, the answer on the main loop), driver versions and
// the install command come from MicDriver. Addresses are handed to xdg-open.

#include <mutex>
#include <vector>

#include "HostCore/System/SetupChecks.h"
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
    };
    LinuxSetupSystem(AppContext::MainQueue mainQueue, AdminScript& admin, Options options = {});

    SetupSnapshot runChecks(const std::string& appPath) override;
    bool hasPersistentContentCapture() override;
    std::optional<std::string> driverVersion(const std::filesystem::path& bundle) override;
    std::filesystem::path installedDriver() override;
    std::string wakeForNetworkCommand() override;
    std::string allowInFirewallCommand(const std::string& appPath) override;
    std::string installDriverCommand(const std::filesystem::path& source,
                                     const std::filesystem::path& destination) override;
    std::string adminPrompt(AdminAction action) override;
    void runAdmin(const std::string& command, const std::string& prompt, Done done) override;
    void openURL(const std::string& url) override;
    void promptForAccessibility() override;

    // What the last full check found (checks run off the main thread).
    SetupChecks::Facts facts() const;

private:
    AppContext::MainQueue mainQueue_;
    AdminScript& admin_;
    Options options_;
    mutable std::mutex mutex_;
    SetupChecks::Facts facts_;
};

}  // namespace tolvane
