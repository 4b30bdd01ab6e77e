/*
 * Carries the app's restart, disk-unlock, login-window and login-screen actions to the engine and
 * brings their outcomes back. Work that may wait for an administrator's password goes through
 * background_, while the disk probe has a serial queue of its own; both post their outcome to
 * mainQueue_, where the caller's callback runs. Restarts and state queries answer directly on the
 * calling thread. Queued work captures copies and the address of the AdminScript instead of this
 * object, so the AdminScript must outlive whatever is still queued.
 */
#include "TolvaneAppCore/LinuxSystemActions.h"

#include <unistd.h>

#include "HostCore/System/AdministratorHelper.h"
#include "HostCore/System/AdministratorTasks.h"
#include "HostCore/System/GdmLoginScreen.h"
#include "HostCore/System/LoginWindowAccess.h"
#include "HostCore/System/OneTimeUnlock.h"
#include "HostCore/System/SetupChecks.h"
#include "HostCore/System/SystemRestart.h"
#include "Platform/AdministratorShell.h"
#include "Platform/RestartActions.h"
#include "common/Log.h"
#include "common/Crypto.h"
#include "common/SerialQueue.h"

namespace tolvane {

// An empty background or probeDisk is replaced by a default here, so both can be called without a
// test later. restart and greeterHasMutter may stay empty and are tested at each use.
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

LinuxSystemActions::~LinuxSystemActions() = default;

void LinuxSystemActions::restartDisk(std::function<void(RestartDisk)> done) {
    TOLVANE_CHECK_SEQUENCE(main_);
    if (!probeQueue_) probeQueue_ = std::make_unique<common::SerialQueue>("com.brisalt.korvel.disk-probe");
    probeQueue_->post([probe = probeDisk_, root = systemRoot_, main = mainQueue_, done = std::move(done)] {
        // Braced initialisers run left to right, so the disk is probed before the one-time
        // unlock's needs are checked.
        RestartDisk disk{probe(), OneTimeUnlock::whatIsMissing(root, [&root](const std::string& program) {
                             // Programs are looked up below the root: root "/tmp/t" and program
                             // "foo" test "/tmp/t/usr/bin/foo". The name must be relative, because
                             // appending an absolute path would discard the root.
                             return ::access((root / "usr/bin" / program).c_str(), X_OK) == 0;
                         })};
        main([done, disk = std::move(disk)] {
            if (done) done(disk);
        });
    });
}

void LinuxSystemActions::armRestart(std::string passphrase, std::string pcrs, std::function<void(ArmResult)> done) {
    const auto main = mainQueue_;
    // One copy, shared by the copies of the work, wiped once it is handed on.
    auto secret = std::make_shared<std::string>(passphrase);
    // The by-value parameter is a second copy, cleared once secret holds the text. From here on
    // only secret may be read.
    common::crypto::wipe(passphrase.data(), passphrase.size());
    background_([admin = &admin_, main, secret, pcrs = std::move(pcrs), done = std::move(done)] {
        ArmResult result;
        if (platform::AdministratorShell* shell = admin->shell()) {
            const auto& task = AdministratorTasks::info(AdministratorTasks::Verb::armRestart);
            // The passphrase travels apart from the argument list, which holds just the task name
            // and pcrs, such as "arm-restart 0,7".
            const auto outcome = shell->runWithSecret({task.name, pcrs}, task.message, *secret);
            // The error has to be tested before the status: a dismissed password dialog can arrive
            // as an error with status 0, which would otherwise count as armed.
            if (outcome.error) {
                result = {AdminScript::isCancel(*outcome.error) ? ArmResult::Kind::cancelled : ArmResult::Kind::failed,
                          *outcome.error};
            } else if (outcome.status == AdministratorHelper::ok) {
                result = {ArmResult::Kind::armed, outcome.said};
            } else if (outcome.status == AdministratorHelper::wrongPassphrase) {
                result = {ArmResult::Kind::wrongPassphrase, outcome.said};
            } else {
                // A silent helper still yields a message: status 5 with no output becomes "the
                // administrator helper failed (5)".
                result = {ArmResult::Kind::failed, outcome.said.empty() ? "the administrator helper failed (" +
                                                                               std::to_string(outcome.status) + ")"
                                                                         : outcome.said};
            }
        } else {
            result = {ArmResult::Kind::failed, "Korvel couldn't ask for an administrator password."};
        }
        // Every branch above meets here, so the shared copy is cleared even when no shell was
        // available, and before the result is posted.
        common::crypto::wipe(secret->data(), secret->size());
        main([done, result] {
            if (done) done(result);
        });
    });
}

void LinuxSystemActions::disarmRestart(Done done) {
    // runAndWait blocks until the administrator's task ends, so it belongs in the background; an
    // empty optional reports success.
    runThenReport([admin = &admin_] {
        const auto& task = AdministratorTasks::info(AdministratorTasks::Verb::disarmRestart);
        return admin->runAndWait({task.name}, task.message);
    }, std::move(done));
}

std::optional<std::string> LinuxSystemActions::politeRestart() {
    // A returned string is an error to show, and nullopt means the request went through, so a
    // missing restart_ must answer with text.
    if (!restart_) return std::string("this system offers no restart to the app");
    return SystemRestart::politeRestart(*restart_);
}

std::optional<std::string> LinuxSystemActions::unattendedRestart() {
    if (!restart_) return std::string("this system offers no restart to the app");
    return restart_->unattendedRestart();
}

bool LinuxSystemActions::politeRestartAsksAppsToQuit() { return restart_ && restart_->politeRestartAsksAppsToQuit(); }

bool LinuxSystemActions::loginWindowInstalled() { return LoginWindowAccess::isInstalled(systemRoot_); }

bool LinuxSystemActions::loginWindowCopyIsCurrent(const std::filesystem::path& programFolder) {
    return LoginWindowAccess::copyIsCurrent(programFolder, systemRoot_);
}

// Shared path for changes that yield just an error or nothing. The work runs once in the
// background and its result is posted once, even if done is empty. With runners that execute
// inline, done is called before this returns.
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
    // The closure owns its paths and options, since the caller's references and the local options
    // may be gone when it runs.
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
    // The configuration is examined afresh on each call and before the lock is taken, so the mutex
    // covers just the comparison and the logging.
    auto finding = GdmLoginScreen::examine(systemRoot_, greeterHasMutter_ && greeterHasMutter_());
    std::lock_guard lock(findingMutex_);
    // lastFinding_ starts empty, so the first finding differs and is logged. The whole finding is
    // compared, not just offerX: going from no Mutter to Mutter without the extension's database
    // keeps offerX true but logs a second line.
    if (finding != lastFinding_) {
        Log::info("loginscreen", finding.why);
        lastFinding_ = finding;
    }
    return finding.offerX;
}

void LinuxSystemActions::useXForLoginScreen(Done done) {
    // Nothing is cached for loginScreenNeedsX to correct afterwards; its next call reads the
    // changed configuration itself.
    runThenReport([admin = &admin_] {
        const auto& task = AdministratorTasks::info(AdministratorTasks::Verb::gdmUseX);
        return admin->runAndWait({task.name}, GdmLoginScreen::prompt);
    }, std::move(done));
}

}  // namespace tolvane
