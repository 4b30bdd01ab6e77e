#include "Platform/linux/LinuxAdministratorShell.h"

#include <unistd.h>

#include <algorithm>

#include "common/Log.h"
#include "common/Process.h"

namespace tolvane::platform {

namespace {

constexpr int kDismissed = 126;
constexpr int kNotAuthorized = 127;

std::string withoutLineEnds(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// pkexec's own failure: a cancel, or its message with the status.
std::string pkexecFailure(const common::ProcessResult& result) {
    if (result.exitStatus == kDismissed) return AdministratorShell::cancelMessage;
    std::string message = withoutLineEnds(result.err);
    if (message.empty()) message = "The command failed.";
    return message + " (" + std::to_string(result.exitStatus) + ")";
}

}  // namespace

std::optional<std::string> LinuxAdministratorShell::run(const std::string& command, const std::string& prompt) {
    const auto pkexec = common::findProgram(options_.pkexec);
    if (!pkexec) return "Asking for an administrator needs pkexec (polkit), which isn't installed.";
    Log::info("setup", "asking for an administrator: " + prompt);
    common::ProcessOptions options;
    options.argv = {*pkexec, "/bin/sh", "-c", command};
    options.stdoutMode = common::ProcessOptions::Output::null;
    const auto result = common::runProcess(options);
    if (!result.started()) return "Couldn't start pkexec.";
    if (result.succeeded()) return std::nullopt;
    return pkexecFailure(result);
}

bool LinuxAdministratorShell::isInterfaceName(std::string_view name) {
    if (name.empty() || name.size() > 15 || name.front() == '-') return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == ':' || c == '@' || c == '-';
    });
}

std::optional<std::vector<std::string>> LinuxAdministratorShell::readCommand(Read what, const std::string& interface,
                                                                             const std::vector<std::string>& folders) {
    std::vector<std::string> argv;
    switch (what) {
        case Read::nftRuleset: argv = {"nft", "list", "ruleset"}; break;
        case Read::ufwStatus: argv = {"ufw", "status", "verbose"}; break;
        case Read::firewalldPorts: argv = {"firewall-cmd", "--list-ports"}; break;
        case Read::ethtool:
            if (!isInterfaceName(interface)) return std::nullopt;
            argv = {"ethtool", interface};
            break;
    }
    if (argv.empty()) return std::nullopt;
    for (const auto& folder : folders) {
        const std::string path = folder + "/" + argv[0];
        if (::access(path.c_str(), X_OK) == 0) {
            argv[0] = path;
            return argv;
        }
    }
    return std::nullopt;
}

AdministratorShell::ReadResult LinuxAdministratorShell::read(Read what, const std::string& interface,
                                                             const std::string& prompt) {
    ReadResult out;
    const auto command = readCommand(what, interface, options_.programFolders);
    if (!command) {
        out.error = what == Read::ethtool && !isInterfaceName(interface)
                        ? "That isn't a network interface's name."
                        : "The program that reads this setting isn't installed.";
        return out;
    }
    const auto pkexec = common::findProgram(options_.pkexec);
    if (!pkexec) {
        out.error = "Asking for an administrator needs pkexec (polkit), which isn't installed.";
        return out;
    }
    Log::info("setup", "asking for an administrator to read a setting: " + prompt);
    common::ProcessOptions options;
    options.argv = {*pkexec};
    options.argv.insert(options.argv.end(), command->begin(), command->end());
    // The tools' own words, whatever the user's language (pkexec passes
    // LC_ALL on); the rest of the environment as it is, for the agent.
    options.environment = std::vector<std::string>{"LC_ALL=C"};
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        if (!entry.starts_with("LC_ALL=") && !entry.starts_with("LANGUAGE=")) options.environment->emplace_back(entry);
    }
    const auto result = common::runProcess(options);
    if (!result.started()) {
        out.error = "Couldn't start pkexec.";
        return out;
    }
    if (result.exitStatus == kDismissed || result.exitStatus == kNotAuthorized || result.exitStatus < 0) {
        out.error = pkexecFailure(result);
        return out;
    }
    out.out = result.out;
    out.err = result.err;
    out.status = result.exitStatus;
    return out;
}

}  // namespace tolvane::platform
