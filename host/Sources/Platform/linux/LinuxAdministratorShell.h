#pragma once
// AdministratorShell on Linux through polkit: `pkexec /bin/sh -c <command>`
// (the command is one argument; pkexec shows its own authorization dialog and
// cannot show the caller's prompt, which is logged instead). pkexec's status
// 126 (the dialog was dismissed) is a cancel; 127 (not authorized) and any
// other failure give the standard error text with the status.

#include "Platform/AdministratorShell.h"

namespace tolvane::platform {

class LinuxAdministratorShell final : public AdministratorShell {
public:
    std::optional<std::string> run(const std::string& command, const std::string& prompt) override;
};

}  // namespace tolvane::platform
