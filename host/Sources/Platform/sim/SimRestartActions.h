#pragma once
// RestartActions in memory: failures and restart requests are scripted and
// counted.

#include <mutex>

#include "Platform/RestartActions.h"

namespace tolvane::platform {

class SimRestartActions final : public RestartActions {
public:
    std::optional<std::string> politeRestart() override;
    bool politeRestartAsksAppsToQuit() override;
    // Counted apart from polite ones; the same scripted error.
    std::optional<std::string> unattendedRestart() override;

    void setRestartError(std::optional<std::string> error);
    void setRestartAsksAppsToQuit(bool asks);
    int restarts() const;
    int unattendedRestarts() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> restartError_;
    int restarts_ = 0;
    int unattended_ = 0;
    bool asksAppsToQuit_ = true;
};

}  // namespace tolvane::platform
