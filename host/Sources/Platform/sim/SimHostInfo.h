/*
 * Holds a host name, a user name and an executable path that start with usable defaults, so a test
 * sets only those it cares about.
 */
#pragma once
// HostInfo with values the test sets.

#include <mutex>

#include "Platform/HostInfo.h"

namespace tolvane::platform {

class SimHostInfo final : public HostInfo {
public:
    std::optional<std::string> localizedName() const override;
    std::string userName() const override;
    std::filesystem::path executablePath() const override;

    void setLocalizedName(std::optional<std::string> name);
    void setUserName(std::string name);
    void setExecutablePath(std::filesystem::path path);

private:
    mutable std::mutex mutex_;
    // Setting nullopt lets a test play a host that has no name to give.
    std::optional<std::string> name_ = "Test Host";
    std::string user_ = "tester";
    std::filesystem::path executable_ = "/opt/korvel/bin/Tolvane";
};

}  // namespace tolvane::platform
