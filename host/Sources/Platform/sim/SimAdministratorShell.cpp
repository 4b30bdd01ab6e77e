#include "Platform/sim/SimAdministratorShell.h"

#include "common/Process.h"

namespace tolvane::platform {

std::optional<std::string> SimAdministratorShell::run(const Task& task, const std::string& prompt) {
    std::vector<std::string> argv;
    std::optional<std::string> scripted;
    bool haveScripted = false;
    {
        std::lock_guard guard(mutex_);
        requests_.push_back({task, prompt});
        argv = runner_;
        if (!results_.empty()) {
            scripted = results_.front();
            results_.pop_front();
            haveScripted = true;
        }
    }
    if (haveScripted) return scripted;
    if (argv.empty()) return std::nullopt;
    argv.insert(argv.end(), task.begin(), task.end());
    common::ProcessOptions options;
    options.argv = std::move(argv);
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

void SimAdministratorShell::setRunner(std::vector<std::string> runner) {
    std::lock_guard guard(mutex_);
    runner_ = std::move(runner);
}

std::vector<SimAdministratorShell::Request> SimAdministratorShell::requests() const {
    std::lock_guard guard(mutex_);
    return requests_;
}

}  // namespace tolvane::platform
