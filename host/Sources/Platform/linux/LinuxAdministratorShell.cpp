#include "Platform/linux/LinuxAdministratorShell.h"

#include "common/Log.h"
#include "common/Process.h"

namespace tolvane::platform {

std::optional<std::string> LinuxAdministratorShell::run(const std::string& command, const std::string& prompt) {
    const auto pkexec = common::findProgram("pkexec");
    if (!pkexec) return "Asking for an administrator needs pkexec (polkit), which isn't installed.";
    Log::info("setup", "asking for an administrator: " + prompt);
    common::ProcessOptions options;
    options.argv = {*pkexec, "/bin/sh", "-c", command};
    options.stdoutMode = common::ProcessOptions::Output::null;
    const auto result = common::runProcess(options);
    if (!result.started()) return "Couldn't start pkexec.";
    if (result.succeeded()) return std::nullopt;
    if (result.exitStatus == 126) return std::string(cancelMessage);
    std::string message = result.err;
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    if (message.empty()) message = "The command failed.";
    return message + " (" + std::to_string(result.exitStatus) + ")";
}

}  // namespace tolvane::platform
