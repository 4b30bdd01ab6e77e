#pragma once
// The app model's system actions over the engine's: restarting through the
// platform's restart actions (a consented restart), what the encrypted disk
// does after it (DiskUnlock, probed on a queue of its own, "com.brisalt.korvel.
// disk-probe", with what its one-time unlock lacks), the one-time unlock
// itself (the administrator helper's arm-restart, the passphrase on its
// standard input, and disarm-restart), and the login-window host through
// LoginWindowAccess, whose install and removal run an administrator script
// and so run off the main thread, reporting back on it.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "HostCore/System/GdmLoginScreen.h"
#include "TolvaneAppCore/AppContext.h"
#include "TolvaneAppCore/AppSeams.h"
#include "common/SequenceChecker.h"

namespace common {
class SerialQueue;
}

namespace tolvane {

namespace platform {
class RestartActions;
}
class AdminScript;

class LinuxSystemActions final : public SystemActions {
public:
    using Background = std::function<void(std::function<void()>)>;

    // `systemRoot`: prefix of the system folders (tests aim at a scratch tree).
    // `background`: where installs run (default: the administrator-script
    // queue, where their password dialog waits without holding another thread).
    // `probeDisk`: what the root file system's disk does after a restart
    // (default: DiskUnlock::probe()); what its one-time unlock lacks is read
    // below `systemRoot`.
    // `admin` runs the login-window copy's install and removal.
    // `greeterHasMutter`: whether GDM's Wayland login screen offers Mutter's
    // remote-desktop services (the login-window copy streams it then, where
    // GDM runs the host's GNOME Shell extension, and the login screen needs
    // no X); none: it does not.
    LinuxSystemActions(AppContext::MainQueue mainQueue, AdminScript& admin,
                       std::shared_ptr<platform::RestartActions> restart,
                       std::filesystem::path systemRoot = "/", Background background = {},
                       std::function<DiskUnlock::Report()> probeDisk = {},
                       std::function<bool()> greeterHasMutter = {});

    ~LinuxSystemActions() override;

    void restartDisk(std::function<void(RestartDisk)> done) override;
    void armRestart(std::string passphrase, std::string pcrs, std::function<void(ArmResult)> done) override;
    void disarmRestart(Done done) override;
    std::optional<std::string> politeRestart() override;
    std::optional<std::string> unattendedRestart() override;
    bool politeRestartAsksAppsToQuit() override;
    bool loginWindowInstalled() override;
    bool loginWindowCopyIsCurrent(const std::filesystem::path& programFolder) override;
    void installLoginWindow(const std::filesystem::path& programFolder, const std::filesystem::path& stateDirectory,
                            Done done) override;
    void uninstallLoginWindow(Done done) override;
    // GDM's configuration below the system root; the change runs as the
    // administrator in the background.
    bool loginScreenNeedsX() override;
    void useXForLoginScreen(Done done) override;

private:
    void runThenReport(std::function<std::optional<std::string>()> work, Done done);

    AppContext::MainQueue mainQueue_;
    AdminScript& admin_;
    std::shared_ptr<platform::RestartActions> restart_;
    std::filesystem::path systemRoot_;
    Background background_;
    std::function<DiskUnlock::Report()> probeDisk_;
    std::function<bool()> greeterHasMutter_;
    std::mutex findingMutex_;
    std::optional<GdmLoginScreen::Finding> lastFinding_;  // the one logged last; under findingMutex_
    // restartDisk is called on the main thread, which makes the probe's
    // queue on first use.
    common::SequenceChecker main_{common::SequenceChecker::detached};
    std::unique_ptr<common::SerialQueue> probeQueue_;
};

}  // namespace tolvane
