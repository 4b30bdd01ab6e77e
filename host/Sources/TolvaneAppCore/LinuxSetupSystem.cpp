#include "TolvaneAppCore/LinuxSetupSystem.h"

#include "HostCore/Core/Log.h"
#include "HostCore/Mic/MicDriver.h"
#include "HostCore/System/LoginWindowAccess.h"
#include "HostCore/System/SetupChecks.h"
#include "common/Process.h"
#include "common/ThreadPool.h"

namespace tolvane {

SetupSnapshot LinuxSetupSystem::runChecks(const std::string& appPath) {
    const SetupChecks::Snapshot s = SetupChecks::run(appPath);
    SetupSnapshot out;
    out.wakeForNetwork = s.wakeForNetwork;
    out.fileVaultOn = s.fileVaultOn;
    if (s.firewall) out.firewall = SetupSnapshot::Firewall{s.firewall->enabled, s.firewall->blocksAll, s.firewall->appBlocked};
    return out;
}

bool LinuxSetupSystem::hasPersistentContentCapture() { return SetupChecks::hasPersistentContentCapture(); }

std::optional<std::string> LinuxSetupSystem::driverVersion(const std::filesystem::path& bundle) {
    return MicDriver::version(bundle);
}

std::filesystem::path LinuxSetupSystem::installedDriver() { return MicDriver::installedURL(); }

std::string LinuxSetupSystem::wakeForNetworkCommand() { return SetupChecks::wakeForNetworkCommand; }

std::string LinuxSetupSystem::allowInFirewallCommand(const std::string& appPath) {
    return SetupChecks::allowInFirewallCommand(appPath);
}

std::string LinuxSetupSystem::installDriverCommand(const std::filesystem::path& source,
                                                   const std::filesystem::path& destination) {
    return MicDriver::installCommand(source, MicDriver::ownTeamRequirement(LoginWindowAccess::ownRequirement()),
                                     destination);
}

std::string LinuxSetupSystem::adminPrompt(AdminAction action) {
    switch (action) {
        case AdminAction::wakeForNetwork: return SetupChecks::AdminPrompt::wakeForNetwork;
        case AdminAction::firewall: return SetupChecks::AdminPrompt::firewall;
        case AdminAction::microphone: return SetupChecks::AdminPrompt::microphone;
    }
    return SetupChecks::AdminPrompt::generic;
}

void LinuxSetupSystem::runAdmin(const std::string& command, const std::string& prompt, Done done) {
    // The answer arrives on the main loop, which is the app's main thread.
    AdminScript::run(command, prompt, [done](std::optional<std::string> error) {
        if (done) done(std::move(error));
    });
}

void LinuxSetupSystem::openURL(const std::string& url) {
    common::ProcessOptions options;
    options.argv = {"xdg-open", url};
    options.stdoutMode = common::ProcessOptions::Output::null;
    options.stderrMode = common::ProcessOptions::Output::null;
    options.newSession = true;
    int error = 0;
    std::shared_ptr<common::Subprocess> child = common::Subprocess::spawn(options, &error);
    if (!child) {
        Log::info("app", "couldn't open " + url);
        return;
    }
    // Reaped on the pool, so no finished child lingers.
    common::globalPool().async([child] { child->wait(); });
}

void LinuxSetupSystem::promptForAccessibility() {
    Log::info("app", "keyboard and mouse reach an X display through XTEST, or /dev/uinput where there is no X "
                     "display; Linux shows no prompt for either");
}

}  // namespace tolvane
