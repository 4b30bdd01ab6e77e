#pragma once
// AdministratorShell that records every request and answers with scripted
// results (success when none is queued). With a runner set it runs the
// runner's argument vector followed by the task as the current user (the
// administrator helper aimed at a scratch tree), for tests.

#include <deque>
#include <mutex>
#include <vector>

#include "Platform/AdministratorShell.h"

namespace tolvane::platform {

class SimAdministratorShell final : public AdministratorShell {
public:
    struct Request {
        Task task;
        std::string prompt;
    };

    std::optional<std::string> run(const Task& task, const std::string& prompt) override;
    // Scripted outcomes first; else the runner with the secret on its
    // standard input. The secret is not recorded.
    Outcome runWithSecret(const Task& task, const std::string& prompt, std::string_view secret) override;

    void queueResult(std::optional<std::string> result);
    void queueOutcome(Outcome outcome);
    // Empty: nothing runs.
    void setRunner(std::vector<std::string> runner);
    std::vector<Request> requests() const;

private:
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::deque<std::optional<std::string>> results_;
    std::deque<Outcome> outcomes_;
    std::vector<std::string> runner_;
};

}  // namespace tolvane::platform
