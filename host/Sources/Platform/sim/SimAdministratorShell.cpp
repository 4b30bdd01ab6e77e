#include "Platform/sim/SimAdministratorShell.h"

#include "common/Process.h"

namespace tolvane::platform {

std::optional<std::string> SimAdministratorShell::run(const std::string& command, const std::string& prompt) {
    bool runIt;
    std::optional<std::string> scripted;
    bool haveScripted = false;
    {
        std::lock_guard guard(mutex_);
        requests_.push_back({command, prompt});
        runIt = runCommands_;
        if (!results_.empty()) {
            scripted = results_.front();
            results_.pop_front();
            haveScripted = true;
        }
    }
    if (haveScripted) return scripted;
    if (!runIt) return std::nullopt;
    common::ProcessOptions options;
    options.argv = {"/bin/sh", "-c", command};
    const auto result = common::runProcess(options);
    if (result.succeeded()) return std::nullopt;
    std::string message = result.err;
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return message + " (" + std::to_string(result.exitStatus) + ")";
}

void SimAdministratorShell::queueResult(std::optional<std::string> result) {
    std::lock_guard guard(mutex_);
    results_.push_back(std::move(result));
}

void SimAdministratorShell::setRunCommands(bool run) {
    std::lock_guard guard(mutex_);
    runCommands_ = run;
}

std::vector<SimAdministratorShell::Request> SimAdministratorShell::requests() const {
    std::lock_guard guard(mutex_);
    return requests_;
}

}  // namespace tolvane::platform
