#pragma once
// RestartActions on Linux: there is no FileVault and no way to arm a restart
// that unlocks an encrypted disk by itself, so the disk counts as not
// encrypted and arming is refused; the polite restart is logind's reboot
// (`systemctl reboot`, which polkit may allow for the user at the seat).

#include "Platform/RestartActions.h"

namespace tolvane::platform {

class LinuxRestartActions final : public RestartActions {
public:
    bool fileVaultOn() override { return false; }
    std::optional<Failure> armAuthenticatedRestart(const std::string&, const std::string&,
                                                   const std::filesystem::path&) override;
    std::optional<std::string> politeRestart() override;
};

}  // namespace tolvane::platform
