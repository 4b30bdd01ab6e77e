#pragma once
// The setup model's system side on Linux. The Mac's probes (Wake for network
// access, FileVault, the application firewall) have no Linux tool to ask, so
// every value of a full check is absent and the window shows neutral rows.
// Driver versions are read from the driver folder's information file.
// Administrator scripts are not offered: an action reports why. Addresses
// are handed to xdg-open.

#include "TolvaneAppCore/AppContext.h"
#include "TolvaneAppCore/SetupModel.h"

namespace tolvane {

class LinuxSetupSystem final : public SetupSystem {
public:
    explicit LinuxSetupSystem(AppContext::MainQueue mainQueue) : mainQueue_(std::move(mainQueue)) {}

    SetupSnapshot runChecks(const std::string& appPath) override;
    bool hasPersistentContentCapture() override { return false; }
    std::optional<std::string> driverVersion(const std::filesystem::path& bundle) override;
    std::filesystem::path installedDriver() override { return "/Library/Audio/Plug-Ins/HAL/Sonoquill.driver"; }
    std::string wakeForNetworkCommand() override { return "/usr/bin/pmset -a womp 1"; }
    std::string allowInFirewallCommand(const std::string& appPath) override;
    std::string installDriverCommand(const std::filesystem::path& source,
                                     const std::filesystem::path& destination) override;
    std::string adminPrompt(AdminAction action) override;
    void runAdmin(const std::string& command, const std::string& prompt, Done done) override;
    void openURL(const std::string& url) override;
    void promptForAccessibility() override;

    // A shell word: the text in single quotes, each embedded quote as '\''.
    static std::string quoted(const std::string& text);

private:
    AppContext::MainQueue mainQueue_;
};

}  // namespace tolvane
