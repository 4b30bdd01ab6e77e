#include "TolvaneAppCore/LinuxSystemActions.h"

#include "HostCore/System/AdministratorTasks.h"
#include "HostCore/System/GdmLoginScreen.h"
#include "HostCore/System/SetupChecks.h"
#include "HostCore/System/LoginWindowAccess.h"
#include "HostCore/System/SystemRestart.h"
#include "Platform/RestartActions.h"
#include "common/Log.h"

namespace tolvane {

LinuxSystemActions::LinuxSystemActions(AppContext::MainQueue mainQueue, AdminScript& admin,
                                       std::shared_ptr<platform::RestartActions> restart,
                                       std::filesystem::path systemRoot, Background background,
                                       std::function<DiskUnlock::Report()> probeDisk,
                                       std::function<bool()> greeterHasMutter)
    : mainQueue_(std::move(mainQueue)),
      admin_(admin),
      restart_(std::move(restart)),
      systemRoot_(std::move(systemRoot)),
      background_(background ? std::move(background)
                             : Background([&admin](std::function<void()> work) { admin.post(std::move(work)); })),
      probeDisk_(probeDisk ? std::move(probeDisk) : std::function<DiskUnlock::Report()>([] { return DiskUnlock::probe(); })),
      greeterHasMutter_(std::move(greeterHasMutter)) {}

DiskUnlock::Report LinuxSystemActions::restartDisk() { return probeDisk_(); }

std::optional<std::string> LinuxSystemActions::politeRestart() {
    if (!restart_) return std::string("this system offers no restart to the app");
    return SystemRestart::politeRestart(*restart_);
}

bool LinuxSystemActions::politeRestartAsksAppsToQuit() { return restart_ && restart_->politeRestartAsksAppsToQuit(); }

bool LinuxSystemActions::loginWindowInstalled() { return LoginWindowAccess::isInstalled(systemRoot_); }

bool LinuxSystemActions::loginWindowCopyIsCurrent(const std::filesystem::path& programFolder) {
    return LoginWindowAccess::copyIsCurrent(programFolder, systemRoot_);
}

void LinuxSystemActions::runThenReport(std::function<std::optional<std::string>()> work, Done done) {
    const auto queue = mainQueue_;
    background_([queue, work = std::move(work), done = std::move(done)] {
        auto error = work();
        queue([done, error] {
            if (done) done(error);
        });
    });
}

void LinuxSystemActions::installLoginWindow(const std::filesystem::path& programFolder,
                                            const std::filesystem::path& stateDirectory, Done done) {
    LoginWindowAccess::Options options;
    options.systemRoot = systemRoot_;
    options.admin = &admin_;
    runThenReport(
        [programFolder, stateDirectory, options] { return LoginWindowAccess::install(programFolder, stateDirectory, options); },
        std::move(done));
}

void LinuxSystemActions::uninstallLoginWindow(Done done) {
    LoginWindowAccess::Options options;
    options.systemRoot = systemRoot_;
    options.admin = &admin_;
    runThenReport([options] { return LoginWindowAccess::uninstall(options); }, std::move(done));
}

// Offered only where the Wayland login screen cannot be streamed as it is:
// GNOME Shell's login screen refuses remote access unless it loads the
// host's extension. Why it is (or is not) offered is logged once, and again
// when that changes.
bool LinuxSystemActions::loginScreenNeedsX() {
    auto finding = GdmLoginScreen::examine(systemRoot_, greeterHasMutter_ && greeterHasMutter_());
    std::lock_guard lock(findingMutex_);
    if (finding != lastFinding_) {
        Log::info("loginscreen", finding.why);
        lastFinding_ = finding;
    }
    return finding.offerX;
}

void LinuxSystemActions::useXForLoginScreen(Done done) {
    runThenReport([admin = &admin_] {
        const auto& task = AdministratorTasks::info(AdministratorTasks::Verb::gdmUseX);
        return admin->runAndWait({task.name}, GdmLoginScreen::prompt);
    }, std::move(done));
}

}  // namespace tolvane
