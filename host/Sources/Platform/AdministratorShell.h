#pragma once
// Running one administrator task as root, after the person at the computer
// has agreed in the system's authorization prompt: a task is a verb of the
// package's administrator helper and its arguments (HostCore's
// AdministratorTasks.h lists them), handed over as an argument vector, never
// to a shell.
//
// Reading a setting that only root may read goes through `read`, which runs
// one command of a fixed list, never a shell: the only outside value it takes
// is a network interface's name, which must be a plain name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::platform {

class AdministratorShell {
public:
    // The error message of a cancelled authorization ends with this.
    static constexpr const char* cancelMessage = "User canceled. (-128)";

    // The commands `read` may run.
    enum class Read {
        nftRuleset,      // nft list ruleset
        ufwStatus,       // ufw status verbose
        firewalldPorts,  // firewall-cmd --list-ports
        ethtool,         // ethtool <interface>
    };
    struct ReadResult {
        // What the command printed (its standard output and standard error),
        // when it ran; its exit status.
        std::optional<std::string> out;
        std::string err;
        int status = 0;
        // Why it did not run: a cancel (`cancelMessage`), a refusal, a
        // missing program.
        std::optional<std::string> error;
    };

    virtual ~AdministratorShell() = default;
    // The verb and its arguments.
    using Task = std::vector<std::string>;
    // Runs `task` as root; `prompt` says what it is (the system's dialog
    // shows the task's own message). Blocks until it ends. Nothing on
    // success; otherwise the error message (a cancel is `cancelMessage`).
    virtual std::optional<std::string> run(const Task& task, const std::string& prompt) = 0;

    // How a task that takes a secret ended.
    struct Outcome {
        // Why the helper did not run to its end: a cancel (`cancelMessage`),
        // a refusal, a missing program; none when it ran.
        std::optional<std::string> error;
        // The helper's exit status and what it said on standard error.
        int status = 0;
        std::string said;
    };
    // Runs `task` as root with `secret` on the helper's standard input (a
    // pipe: never a command line, the environment or a file). Blocks until it
    // ends.
    virtual Outcome runWithSecret(const Task& task, const std::string& prompt, std::string_view secret) {
        (void)task, (void)prompt, (void)secret;
        return Outcome{std::string("Handing a secret to the administrator isn't offered here."), 0, {}};
    }
    // Runs the read command `what` as root (with `interface` for ethtool),
    // showing `prompt` where the system can. Blocks until it ends.
    virtual ReadResult read(Read what, const std::string& interface, const std::string& prompt) {
        (void)what, (void)interface, (void)prompt;
        return ReadResult{std::nullopt, {}, 0, "Reading a setting as the administrator isn't offered here."};
    }
};

}  // namespace tolvane::platform
