/*
 * Runs administrator tasks by starting pkexec with a helper program and the task's words as
 * arguments. The three entry points, run, runWithSecret and read, get their argument list from
 * command(), which fails before any dialog when pkexec or the helper is missing. They differ in
 * what they keep: run reduces the result to an error text or nothing, runWithSecret also pipes in
 * a secret and returns the status with the error output, and read returns both output streams. A
 * read first passes through readTask, which maps the setting to a fixed task.
 */
#include "Platform/linux/LinuxAdministratorShell.h"

#include <unistd.h>

#include <algorithm>

#include "Platform/ProgramFolder.h"
#include "common/Log.h"
#include "common/Process.h"
#include "common/Strings.h"

namespace tolvane::platform {

namespace {

constexpr int kDismissed = 126;
// Since pkexec uses these two statuses itself, a helper that exited with 126 or 127 would be taken
// for a dismissed or refused dialog.
constexpr int kNotAuthorized = 127;

std::string withoutLineEnds(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// pkexec's own failure: a cancel, or its message with the status.
std::string pkexecFailure(const common::ProcessResult& result) {
    // The cancel text goes back without a status, so callers can compare it with cancelMessage.
    // Other failures carry one: "Not authorized" with status 127 becomes "Not authorized (127)".
    if (result.exitStatus == kDismissed) return AdministratorShell::cancelMessage;
    std::string message = withoutLineEnds(result.err);
    if (message.empty()) message = "The command failed.";
    return message + " (" + std::to_string(result.exitStatus) + ")";
}

// The environment as it is, with the tools' own words whatever the user's
// language (pkexec passes LC_ALL on).
std::vector<std::string> plainLanguage() { return common::environmentWith({"LC_ALL=C"}, {"LANGUAGE"}); }

}  // namespace

std::string LinuxAdministratorShell::helper() const {
    if (!options_.helper.empty()) return options_.helper;
    std::error_code ec;
    // The link gives the path of the running executable whatever the working directory or the name
    // it was started under.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ProgramFolder::file(ProgramFolder::of(self), helperProgram).string();
}

std::optional<std::vector<std::string>> LinuxAdministratorShell::command(const Task& task, std::string& error) const {
    const auto pkexec = common::findProgram(options_.pkexec);
    if (!pkexec) {
        error = "Asking for an administrator needs pkexec (polkit), which isn't installed.";
        return std::nullopt;
    }
    const std::string program = helper();
    // Checked here so that a missing helper is reported by its path, before the person is asked
    // for a password.
    if (::access(program.c_str(), X_OK) != 0) {
        error = "Korvel's administrator helper isn't installed (" + program + ").";
        return std::nullopt;
    }
    std::vector<std::string> argv{*pkexec, program};
    // Each word of the task stays one argument, so spaces or shell characters in it are never
    // interpreted.
    argv.insert(argv.end(), task.begin(), task.end());
    return argv;
}

std::optional<std::string> LinuxAdministratorShell::run(const Task& task, const std::string& prompt) {
    std::string error;
    auto argv = command(task, error);
    if (!argv) return error;
    Log::info("setup", "asking for an administrator: " + prompt);
    common::ProcessOptions options;
    options.argv = std::move(*argv);
    options.stdoutMode = common::ProcessOptions::Output::null;
    const auto result = common::runProcess(options);
    if (!result.started()) return "Couldn't start pkexec.";
    // Here every status but success is an error, unlike in runWithSecret and read, which hand the
    // helper's own status back.
    if (result.succeeded()) return std::nullopt;
    return pkexecFailure(result);
}

AdministratorShell::Outcome LinuxAdministratorShell::runWithSecret(const Task& task, const std::string& prompt,
                                                                   std::string_view secret) {
    Outcome out;
    std::string error;
    auto argv = command(task, error);
    if (!argv) {
        out.error = error;
        return out;
    }
    // Only the prompt is logged; the secret must stay out of the log and the argument list, which
    // other processes can read.
    Log::info("setup", "asking for an administrator: " + prompt);
    common::ProcessOptions options;
    options.argv = std::move(*argv);
    options.stdinMode = common::ProcessOptions::Input::pipe;
    options.stdoutMode = common::ProcessOptions::Output::null;
    options.environment = plainLanguage();
    const auto result = common::runProcess(options, common::view(secret));
    if (!result.started()) {
        out.error = "Couldn't start pkexec.";
    } else if (result.exitStatus == kDismissed || result.exitStatus == kNotAuthorized || result.exitStatus < 0) {
        // The dialog's statuses and negative ones, which no program can exit with, mean there is
        // no answer from the helper to pass on.
        out.error = pkexecFailure(result);
    } else {
        // A nonzero status also lands here with no error set, so callers must check both. Status 6
        // with "wrong passphrase\n" gives status 6 and the text without its line end.
        out.status = result.exitStatus;
        out.said = withoutLineEnds(result.err);
    }
    return out;
}

std::optional<AdministratorShell::Task> LinuxAdministratorShell::readTask(Read what, const std::string& interface) {
    switch (what) {
        case Read::nftRuleset: return Task{"read-settings", "nftables"};
        case Read::ufwStatus: return Task{"read-settings", "ufw"};
        case Read::firewalldPorts: return Task{"read-settings", "firewalld"};
        case Read::ethtool:
            // The name becomes an argument of a program run as administrator, so anything but a
            // plain interface name, such as "-s" or "a/b", stops here.
            if (!common::isInterfaceName(interface)) return std::nullopt;
            return Task{"read-settings", "ethtool", interface};
    }
    return std::nullopt;
}

AdministratorShell::ReadResult LinuxAdministratorShell::read(Read what, const std::string& interface,
                                                             const std::string& prompt) {
    ReadResult out;
    const auto task = readTask(what, interface);
    if (!task) {
        // Only the ethtool read can come back without a task, hence this wording for every such
        // case.
        out.error = "That isn't a network interface's name.";
        return out;
    }
    const std::string tool = what == Read::nftRuleset  ? "nft"
                             : what == Read::ufwStatus ? "ufw"
                             : what == Read::ethtool   ? "ethtool"
                                                       : "firewall-cmd";
    // Looks in the configured folders rather than on PATH, and before command(), so no dialog
    // appears for a read that can't succeed. One folder with an executable of that name is enough.
    if (std::none_of(options_.programFolders.begin(), options_.programFolders.end(), [&](const std::string& folder) {
            return ::access((folder + "/" + tool).c_str(), X_OK) == 0;
        })) {
        out.error = "The program that reads this setting isn't installed.";
        return out;
    }
    std::string error;
    auto argv = command(*task, error);
    if (!argv) {
        out.error = error;
        return out;
    }
    Log::info("setup", "asking for an administrator to read a setting: " + prompt);
    common::ProcessOptions options;
    options.argv = std::move(*argv);
    options.environment = plainLanguage();
    const auto result = common::runProcess(options);
    if (!result.started()) {
        out.error = "Couldn't start pkexec.";
        return out;
    }
    if (result.exitStatus == kDismissed || result.exitStatus == kNotAuthorized || result.exitStatus < 0) {
        out.error = pkexecFailure(result);
        return out;
    }
    // Both streams are returned untrimmed, and a nonzero status is still a result: a tool that
    // exits with 1 leaves error unset.
    out.out = result.out;
    out.err = result.err;
    out.status = result.exitStatus;
    return out;
}

}  // namespace tolvane::platform
