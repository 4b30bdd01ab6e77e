#include "Platform/linux/LinuxRestartActions.h"

#include <chrono>

#include "common/Process.h"
#include "common/Strings.h"

namespace tolvane::platform {

std::optional<RestartActions::Failure> LinuxRestartActions::armAuthenticatedRestart(const std::string&,
                                                                                   const std::string&,
                                                                                   const std::filesystem::path&) {
    return Failure{"this computer can't arm a restart that unlocks its disk"};
}

std::optional<std::string> LinuxRestartActions::politeRestart() {
    const auto systemctl = common::findProgram("systemctl");
    if (!systemctl) return "systemctl isn't installed";
    common::ProcessOptions options;
    options.argv = {*systemctl, "reboot"};
    options.stdoutMode = common::ProcessOptions::Output::null;
    const auto result = common::runProcess(options, {}, std::chrono::seconds(30));
    if (result.succeeded()) return std::nullopt;
    const auto text = common::trim(result.err);
    return text.empty() ? std::string("the restart was refused") : std::string(text);
}

}  // namespace tolvane::platform
