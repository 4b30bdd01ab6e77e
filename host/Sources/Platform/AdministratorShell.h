#pragma once
// Running one shell command as the administrator (root), after the person at
// the computer has agreed in the system's authorization prompt. The command
// text is handed to /bin/sh as one argument: callers quote every value they
// put in it.

#include <optional>
#include <string>

namespace tolvane::platform {

class AdministratorShell {
public:
    // The error message of a cancelled authorization ends with this.
    static constexpr const char* cancelMessage = "User canceled. (-128)";

    virtual ~AdministratorShell() = default;
    // Runs `command` as root, showing `prompt` where the system can. Blocks
    // until it ends. Nothing on success; otherwise the error message (a
    // cancel is `cancelMessage`).
    virtual std::optional<std::string> run(const std::string& command, const std::string& prompt) = 0;
};

}  // namespace tolvane::platform
