#pragma once
// HostInfo on Linux: the "pretty" host name of /etc/machine-info when it has
// one, else the kernel's host name; the user from the password database; the
// program from /proc/self/exe.

#include "Platform/HostInfo.h"

namespace tolvane::platform {

class LinuxHostInfo final : public HostInfo {
public:
    explicit LinuxHostInfo(std::filesystem::path machineInfo = "/etc/machine-info");
    std::optional<std::string> localizedName() const override;
    std::string userName() const override;
    std::filesystem::path executablePath() const override;

    // PRETTY_HOSTNAME of a machine-info text (shell-style assignments), when
    // set and not empty.
    static std::optional<std::string> prettyHostname(std::string_view machineInfo);

private:
    std::filesystem::path machineInfo_;
};

}  // namespace tolvane::platform
