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

    void setRestartError(std::optional<std::string> error);
    void setRestartAsksAppsToQuit(bool asks);
    int restarts() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> restartError_;
    int restarts_ = 0;
    bool asksAppsToQuit_ = true;
};

}  // namespace tolvane::platform
