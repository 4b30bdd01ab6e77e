#pragma once
// AdministratorShell on Linux through polkit: `pkexec /bin/sh -c <command>`
// (the command is one argument; pkexec shows its own authorization dialog and
// cannot show the caller's prompt, which is logged instead). pkexec's status
// 126 (the dialog was dismissed) is a cancel; 127 (not authorized) and any
// other failure give the standard error text with the status.
//
// `read` runs `pkexec <program> <arguments>` from a fixed list (no shell):
//   nftRuleset      nft list ruleset
//   ufwStatus       ufw status verbose
//   firewalldPorts  firewall-cmd --list-ports
//   ethtool         ethtool <interface>
// with the program found in the system's program folders; the interface must
// be a plain interface name (readCommand). pkexec's 126 and 127 are a cancel
// and a refusal as for `run`; any other status is the command's own, handed
// back with what it printed.

#include <string_view>
#include <vector>

#include "Platform/AdministratorShell.h"

namespace tolvane::platform {

class LinuxAdministratorShell final : public AdministratorShell {
public:
    struct Options {
        // The program that asks polkit and runs a command as root: a name on
        // PATH or a path.
        std::string pkexec = "pkexec";
        // Where read commands' programs are looked for, in this order.
        std::vector<std::string> programFolders{"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
    };
    LinuxAdministratorShell() = default;
    explicit LinuxAdministratorShell(Options options) : options_(std::move(options)) {}

    std::optional<std::string> run(const std::string& command, const std::string& prompt) override;
    ReadResult read(Read what, const std::string& interface, const std::string& prompt) override;

    // The argument vector of `what`, its program as a path found in
    // `folders`; nothing when the program is in none of them or `interface`
    // is needed and not a plain interface name.
    static std::optional<std::vector<std::string>> readCommand(Read what, const std::string& interface,
                                                               const std::vector<std::string>& folders);
    // 1 to 15 bytes of letters, digits and "_.:@-", not starting with '-'.
    static bool isInterfaceName(std::string_view name);

private:
    Options options_;
};

}  // namespace tolvane::platform
