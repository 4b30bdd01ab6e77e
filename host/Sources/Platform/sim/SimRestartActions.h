#pragma once
// RestartActions in memory: FileVault on or off as set; arming reads the
// credentials pipe (unless told not to open it) and keeps what it read;
// failures and restart requests are scripted and counted.

#include <mutex>

#include "Platform/RestartActions.h"

namespace tolvane::platform {

class SimRestartActions final : public RestartActions {
public:
    bool fileVaultOn() override;
    std::optional<Failure> armAuthenticatedRestart(const std::string& user, const std::string& password,
                                                   const std::filesystem::path& credentialsPipe) override;
    std::optional<std::string> politeRestart() override;
    bool politeRestartAsksAppsToQuit() override;

    void setFileVaultOn(bool on);
    // Arming fails with `failure`, after reading the pipe unless `readPipe` is false.
    void setArmResult(std::optional<Failure> failure, bool readPipe = true);
    void setRestartError(std::optional<std::string> error);
    void setRestartAsksAppsToQuit(bool asks);

    std::string credentialsRead() const;
    std::string armedUser() const;
    int restarts() const;

private:
    mutable std::mutex mutex_;
    bool fileVault_ = false;
    std::optional<Failure> armFailure_;
    bool readPipe_ = true;
    std::optional<std::string> restartError_;
    std::string credentials_;
    std::string user_;
    int restarts_ = 0;
    bool asksAppsToQuit_ = true;
};

}  // namespace tolvane::platform
