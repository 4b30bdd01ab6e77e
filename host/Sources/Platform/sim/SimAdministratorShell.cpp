/*
 * Both entry points log the request, then look for an answer in the same order: a queued one, then
 * the runner command, then a default answer. The two kinds of request have separate queues,
 * results for run and outcomes for runWithSecret, so an answer queued for one is never used up by
 * the other. The mutex covers the log, the queues and the runner. The command is copied out under
 * it and started after it is released, so other threads can queue answers or read the log while
 * the process runs.
 */
#include "Platform/sim/SimAdministratorShell.h"

#include "common/Process.h"

namespace tolvane::platform {

std::optional<std::string> SimAdministratorShell::run(const Task& task, const std::string& prompt) {
    std::vector<std::string> argv;
    std::optional<std::string> scripted;
    // A queued result may itself be nullopt, meaning success, so a separate flag tells a scripted
    // success from an empty queue.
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
    // The task goes after the runner's own arguments: runner {helper, --root} and task {install}
    // give helper --root install.
    argv.insert(argv.end(), task.begin(), task.end());
    common::ProcessOptions options;
    options.argv = std::move(argv);
    const auto result = common::runProcess(options);
    if (result.succeeded()) return std::nullopt;
    // The error text loses its trailing newlines and gains the status: "denied\n" with status 3
    // becomes "denied (3)".
    std::string message = result.err;
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return message + " (" + std::to_string(result.exitStatus) + ")";
}

AdministratorShell::Outcome SimAdministratorShell::runWithSecret(const Task& task, const std::string& prompt,
                                                                 std::string_view secret) {
    std::vector<std::string> argv;
    {
        std::lock_guard guard(mutex_);
        requests_.push_back({task, prompt});
        if (!outcomes_.empty()) {
            auto scripted = outcomes_.front();
            outcomes_.pop_front();
            return scripted;
        }
        argv = runner_;
    }
    if (argv.empty()) return {};
    argv.insert(argv.end(), task.begin(), task.end());
    common::ProcessOptions options;
    options.argv = std::move(argv);
    options.stdinMode = common::ProcessOptions::Input::pipe;
    const auto result = common::runProcess(options, common::view(secret));
    Outcome out;
    // Without a usable exit status only error is filled in. Any other status, nonzero included, is
    // handed back in status with the trimmed error text, for the caller to judge.
    if (!result.started() || result.exitStatus < 0) {
        out.error = "the runner didn't run to its end";
        return out;
    }
    out.status = result.exitStatus;
    out.said = result.err;
    while (!out.said.empty() && out.said.back() == '\n') out.said.pop_back();
    return out;
}

void SimAdministratorShell::queueOutcome(Outcome outcome) {
    std::lock_guard guard(mutex_);
    outcomes_.push_back(std::move(outcome));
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
