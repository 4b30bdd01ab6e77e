#pragma once
// The app model's system actions on Linux. A restart that the person agreed
// to goes through systemd ("systemctl reboot", which logind lets the active
// session's user do); there is no disk-encryption unlock to arm. The
// login-window host cannot be installed from the app here, so it reads as
// not installed and installing it reports why.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TolvaneAppCore/AppContext.h"
#include "TolvaneAppCore/AppSeams.h"

namespace tolvane {

class LinuxSystemActions final : public SystemActions {
public:
    // Runs an argument vector; nothing on success, else why it failed.
    using Run = std::function<std::optional<std::string>(const std::vector<std::string>& argv)>;

    explicit LinuxSystemActions(AppContext::MainQueue mainQueue, Run run = {});

    bool fileVaultOn() override { return false; }
    std::optional<std::string> armAuthenticatedRestart(const std::string& user, const std::string& password) override;
    std::optional<std::string> politeRestart() override;
    bool loginWindowInstalled() override { return false; }
    bool loginWindowCopyIsCurrent(const std::filesystem::path&) override { return false; }
    void installLoginWindow(const std::filesystem::path& appBundle, const std::filesystem::path& stateDirectory,
                            Done done) override;
    void uninstallLoginWindow(Done done) override;

    // Runs the program and waits (at most 30 s) for it.
    static std::optional<std::string> runAndWait(const std::vector<std::string>& argv);

private:
    AppContext::MainQueue mainQueue_;
    Run run_;
};

}  // namespace tolvane
