#pragma once
// AdministratorShell that records every request and answers with scripted
// results (success when none is queued). With `runCommands` set it runs the
// command with /bin/sh as the current user, for tests that aim a script at a
// scratch tree.

#include <deque>
#include <mutex>
#include <vector>

#include "Platform/AdministratorShell.h"

namespace tolvane::platform {

class SimAdministratorShell final : public AdministratorShell {
public:
    struct Request {
        std::string command;
        std::string prompt;
    };

    std::optional<std::string> run(const std::string& command, const std::string& prompt) override;

    void queueResult(std::optional<std::string> result);
    void setRunCommands(bool run);
    std::vector<Request> requests() const;

private:
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::deque<std::optional<std::string>> results_;
    bool runCommands_ = false;
};

}  // namespace tolvane::platform
