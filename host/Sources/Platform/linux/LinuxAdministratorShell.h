#pragma once
// AdministratorShell on Linux through polkit: `pkexec <helper> <task>`, the
// helper being the package's administrator program (TolvaneAdmin, beside the
// running program in its program folder), the task its verb and arguments as
// separate arguments, never a shell. pkexec shows the dialog of the verb's
// own polkit action (the package's policy names the helper's path and each
// verb), so the caller's prompt is only logged. pkexec's status 126 (the
// dialog was dismissed) is a cancel; 127 (not authorized) and any other
// failure give the standard error text with the status.
//
// `read` runs the helper's read-settings verb:
//   nftRuleset      read-settings nftables    (nft list ruleset)
//   ufwStatus       read-settings ufw         (ufw status verbose)
//   firewalldPorts  read-settings firewalld   (firewall-cmd --list-ports)
//   ethtool         read-settings ethtool <interface>
// the interface a plain interface name (readTask); a program missing from
// the system's program folders is said without asking. pkexec's 126 and 127 are a
// cancel and a refusal as for `run`; any other status is the command's own,
// handed back with what it printed.

#include <string_view>
#include <vector>

#include "Platform/AdministratorShell.h"

namespace tolvane::platform {

class LinuxAdministratorShell final : public AdministratorShell {
public:
    static constexpr const char* helperProgram = "TolvaneAdmin";

    struct Options {
        // The program that asks polkit and runs a command as root: a name on
        // PATH or a path.
        std::string pkexec = "pkexec";
        // The helper; empty: the one beside the running program.
        std::string helper;
        // Where the helper finds the programs `read` runs: one missing there
        // is said without asking for a password.
        std::vector<std::string> programFolders{"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
    };
    LinuxAdministratorShell() = default;
    explicit LinuxAdministratorShell(Options options) : options_(std::move(options)) {}

    std::optional<std::string> run(const Task& task, const std::string& prompt) override;
    // pkexec hands its standard input on to the helper.
    Outcome runWithSecret(const Task& task, const std::string& prompt, std::string_view secret) override;
    ReadResult read(Read what, const std::string& interface, const std::string& prompt) override;

    // The helper's task for `what`; nothing when `interface` is needed and
    // not a plain interface name (common::isInterfaceName).
    static std::optional<Task> readTask(Read what, const std::string& interface);

private:
    std::string helper() const;
    // pkexec and the helper with `task`; none with `error` set when either is missing.
    std::optional<std::vector<std::string>> command(const Task& task, std::string& error) const;
    Options options_;
};

}  // namespace tolvane::platform
