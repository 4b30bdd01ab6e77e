#include "TolvaneAppCore/LinuxSetupSystem.h"

#include "HostCore/Core/Log.h"
#include "HostCore/GameStream/GameStreamServer.h"
#include "HostCore/Mic/MicDriver.h"
#include "HostCore/System/LoginWindowAccess.h"
#include "HostCore/System/SetupChecks.h"
#include "common/Process.h"
#include "common/ThreadPool.h"

namespace tolvane {

LinuxSetupSystem::LinuxSetupSystem(AppContext::MainQueue mainQueue, AdminScript& admin, Options options)
    : mainQueue_(std::move(mainQueue)), admin_(admin), options_(std::move(options)) {
    if (options_.ports.empty()) options_.ports = SetupChecks::hostPorts(GameStreamServer::portOffset());
}

SetupSnapshot LinuxSetupSystem::runChecks(const std::string&) {
    const SetupChecks::Report report = SetupChecks::probe(options_.ports, options_.probes);
    {
        std::lock_guard lock(mutex_);
        facts_ = report.facts;
    }
    const SetupChecks::Snapshot& s = report.snapshot;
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

SetupChecks::Facts LinuxSetupSystem::facts() const {
    std::lock_guard lock(mutex_);
    return facts_;
}

// Without the facts of a check, the fix says so instead of guessing.
std::string LinuxSetupSystem::wakeForNetworkCommand() {
    if (auto command = SetupChecks::wakeOnLanCommand(facts())) return *command;
    return "echo 'No wired network interface carries the default route.' >&2; exit 1";
}

std::string LinuxSetupSystem::allowInFirewallCommand(const std::string&) {
    if (auto command = SetupChecks::allowPortsCommand(facts(), options_.ports)) return *command;
    return "echo 'No active firewall was found to change.' >&2; exit 1";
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
    admin_.run(command, prompt, [done](std::optional<std::string> error) {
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
