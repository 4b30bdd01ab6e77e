#pragma once
// The setup model's system side over the engine's: the full check is
// SetupChecks::run (a probe whose tool is missing gives an absent value, so
// the window shows a neutral row), administrator commands go through
// AdminScript (its queue, the answer on the main loop), driver versions and
// the install command come from MicDriver. Addresses are handed to xdg-open.

#include "TolvaneAppCore/AppContext.h"
#include "TolvaneAppCore/SetupModel.h"

namespace tolvane {

class LinuxSetupSystem final : public SetupSystem {
public:
    explicit LinuxSetupSystem(AppContext::MainQueue mainQueue) : mainQueue_(std::move(mainQueue)) {}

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

private:
    AppContext::MainQueue mainQueue_;
};

}  // namespace tolvane
