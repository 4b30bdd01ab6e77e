#include "TolvaneAppCore/LinuxSetupSystem.h"

#include "HostCore/Core/Brand.h"
#include "HostCore/Core/Log.h"
#include "common/Process.h"
#include "common/PropertyList.h"
#include "common/ThreadPool.h"

namespace tolvane {

SetupSnapshot LinuxSetupSystem::runChecks(const std::string&) { return {}; }

std::optional<std::string> LinuxSetupSystem::driverVersion(const std::filesystem::path& bundle) {
    const auto plist = common::PropertyList::read(bundle / "Contents" / "Info.plist");
    if (!plist) return std::nullopt;
    return plist->text("CFBundleVersion");
}

std::string LinuxSetupSystem::quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::string LinuxSetupSystem::allowInFirewallCommand(const std::string& appPath) {
    const std::string tool = "/usr/libexec/ApplicationFirewall/socketfilterfw";
    return tool + " --add " + quoted(appPath) + " && " + tool + " --unblockapp " + quoted(appPath);
}

std::string LinuxSetupSystem::installDriverCommand(const std::filesystem::path& source,
                                                   const std::filesystem::path& destination) {
    return "/usr/bin/ditto " + quoted(source.string()) + " " + quoted(destination.string());
}

std::string LinuxSetupSystem::adminPrompt(AdminAction action) {
    const std::string name(Brand::name);
    switch (action) {
        case AdminAction::wakeForNetwork:
            return name + " wants to turn on Wake for network access, so your laptop can wake this Mac.";
        case AdminAction::firewall: return "Korvel wants to let your laptop through the firewall.";
        case AdminAction::microphone:
            return name + " wants to install the " + std::string(Brand::microphoneName) +
                   ", so Mac apps can hear your laptop's mic.";
    }
    return {};
}

void LinuxSetupSystem::runAdmin(const std::string&, const std::string&, Done done) {
    mainQueue_([done] {
        if (done) done(std::string("this system offers no administrator scripts to the app"));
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
    Log::info("app", "input injection needs a writable /dev/uinput; Linux shows no prompt for it");
}

}  // namespace tolvane
