#include "TolvaneAppCore/LinuxSystemActions.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "HostCore/System/GdmLoginScreen.h"
#include "HostCore/System/SetupChecks.h"
#include "Platform/sim/SimAdministratorShell.h"
#include "Platform/sim/SimRestartActions.h"
#include "common/Log.h"
#include "common/Files.h"
#include "common/MainLoop.h"
#include "common/Process.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

TEST(LinuxSystemActions, RestartGoesThroughThePlatformsRestartActions) {
    auto restart = std::make_shared<platform::SimRestartActions>();
    common::testing::TempDir dir;
    common::MainLoop loop;
    AdminScript admin(nullptr, loop);
    LinuxSystemActions actions([](std::function<void()> work) { work(); }, admin, restart, dir.path());
    EXPECT_EQ(actions.politeRestart(), std::nullopt);
    EXPECT_EQ(restart->restarts(), 1);
    EXPECT_EQ(actions.unattendedRestart(), std::nullopt);
    EXPECT_EQ(restart->unattendedRestarts(), 1);
    restart->setRestartError("refused");
    EXPECT_EQ(actions.politeRestart(), "refused");
    EXPECT_EQ(actions.unattendedRestart(), "refused");

    LinuxSystemActions none([](std::function<void()> work) { work(); }, admin, nullptr, dir.path());
    EXPECT_TRUE(none.politeRestart().has_value());
    EXPECT_TRUE(none.unattendedRestart().has_value());
}

// The disk is probed afresh for every request, on a thread of its own: the
// answer, with what the one-time unlock lacks below the system root, comes
// back through the main queue.
TEST(LinuxSystemActions, TheDiskIsProbedOffTheMainThread) {
    common::testing::TempDir dir;
    common::MainLoop loop;
    AdminScript admin(nullptr, loop);
    std::mutex lock;
    std::condition_variable posted;
    std::vector<std::function<void()>> mainWork;
    std::atomic<int> probes{0};
    std::thread::id probedOn;
    LinuxSystemActions actions(
        [&](std::function<void()> work) {
            std::lock_guard guard(lock);
            mainWork.push_back(std::move(work));
            posted.notify_all();
        },
        admin, nullptr, dir.path(), {}, [&] {
            probedOn = std::this_thread::get_id();
            ++probes;
            return DiskUnlock::Report{DiskUnlock::Boot::stopsAtPassphrase, {"/dev/sda3"}, "no token"};
        });
    std::vector<RestartDisk> answers;
    for (int i = 0; i < 2; ++i) {
        actions.restartDisk([&](RestartDisk disk) { answers.push_back(std::move(disk)); });
        std::unique_lock held(lock);
        ASSERT_TRUE(posted.wait_for(held, std::chrono::seconds(30), [&] { return !mainWork.empty(); }));
        auto work = std::move(mainWork.front());
        mainWork.clear();
        held.unlock();
        EXPECT_EQ(answers.size(), static_cast<std::size_t>(i));  // not before the main queue runs it
        work();
    }
    EXPECT_EQ(probes.load(), 2);
    EXPECT_NE(probedOn, std::this_thread::get_id());
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].report.boot, DiskUnlock::Boot::stopsAtPassphrase);
    EXPECT_EQ(answers[0].report.devices, std::vector<std::string>{"/dev/sda3"});
    // The scratch root has no TPM.
    ASSERT_TRUE(answers[0].oneTimeUnlockMissing);
    EXPECT_NE(answers[0].oneTimeUnlockMissing->find("no TPM 2.0"), std::string::npos);
}

// The passphrase goes to the helper's arm-restart on its standard input;
// the helper's status tells how the arming ended.
TEST(LinuxSystemActions, ArmingHandsThePassphraseToTheHelperOnItsStandardInput) {
    common::testing::TempDir dir;
    common::MainLoop loop;
    auto shell = std::make_shared<platform::SimAdministratorShell>();
    // The helper's stand-in: keeps its arguments and input, says and exits
    // with what the test put in "said" and "status".
    const std::string helper = (dir / "helper").string();
    std::ofstream(helper) << "#!/bin/sh\n"
                          << "d='" << dir.path().string() << "'\n"
                          << "echo \"$*\" > \"$d/args\"\ncat > \"$d/input\"\n"
                          << "cat \"$d/said\" >&2\nexit $(cat \"$d/status\")\n";
    ::chmod(helper.c_str(), 0755);
    shell->setRunner({helper});
    AdminScript admin(shell, loop);
    const auto inline_ = [](std::function<void()> work) { work(); };
    LinuxSystemActions actions(inline_, admin, nullptr, dir.path(), inline_);
    struct Case {
        int status;
        std::string said;
        ArmResult::Kind kind;
    };
    const std::string passphrase = "a passphrase \"with\" 'quotes' \\ and ü";
    for (const auto& c : {Case{0, "the one-time unlock is armed: /dev/sda3 key slot 1", ArmResult::Kind::armed},
                          Case{6, "the passphrase doesn't open /dev/sda3", ArmResult::Kind::wrongPassphrase},
                          Case{5, "This computer has no TPM 2.0", ArmResult::Kind::failed}}) {
        SCOPED_TRACE(c.status);
        std::ofstream(dir / "said") << c.said << "\n";
        std::ofstream(dir / "status") << c.status << "\n";
        std::optional<ArmResult> result;
        actions.armRestart(passphrase, "0,7", [&](ArmResult r) { result = r; });
        ASSERT_TRUE(result);
        EXPECT_EQ(result->kind, c.kind);
        EXPECT_EQ(result->message, c.said);
        EXPECT_EQ(common::readTextFile(dir / "args"), "arm-restart 0,7\n");
        EXPECT_EQ(common::readTextFile(dir / "input"), passphrase);
    }
    // pkexec's dismissed dialog.
    shell->queueOutcome({std::string(platform::AdministratorShell::cancelMessage), 0, {}});
    std::optional<ArmResult> cancelled;
    actions.armRestart(passphrase, "7", [&](ArmResult r) { cancelled = r; });
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->kind, ArmResult::Kind::cancelled);

    std::ofstream(dir / "status") << "0\n";
    std::optional<std::optional<std::string>> disarmed;
    actions.disarmRestart([&](std::optional<std::string> error) { disarmed = error; });
    ASSERT_TRUE(disarmed);
    EXPECT_EQ(*disarmed, std::nullopt);
    EXPECT_EQ(common::readTextFile(dir / "args"), "disarm-restart\n");
    const auto requests = shell->requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[4].task, (std::vector<std::string>{"disarm-restart"}));
}
TEST(LinuxSystemActions, LoginWindowStateIsReadBelowTheSystemRootAndChangesReportOnTheMainQueue) {
    common::testing::TempDir dir;
    std::vector<std::function<void()>> background;
    std::vector<std::function<void()>> main;
    auto shell = std::make_shared<platform::SimAdministratorShell>();
    common::MainLoop loop;
    AdminScript admin(shell, loop);
    LinuxSystemActions actions([&](std::function<void()> work) { main.push_back(std::move(work)); }, admin, nullptr,
                               dir.path(), [&](std::function<void()> work) { background.push_back(std::move(work)); });
    EXPECT_FALSE(actions.loginWindowInstalled());
    std::optional<std::optional<std::string>> result;
    actions.uninstallLoginWindow([&](std::optional<std::string> error) { result = std::move(error); });
    // Nothing runs on the caller's thread: the work waits on the background runner.
    ASSERT_EQ(background.size(), 1u);
    EXPECT_TRUE(main.empty());
    EXPECT_FALSE(result);
    // In the background the removal goes through the administrator script it
    // was given; its outcome comes back on the main queue.
    background.front()();
    ASSERT_EQ(shell->requests().size(), 1u);
    EXPECT_EQ(shell->requests()[0].task, (std::vector<std::string>{"login-screen-off"}));
    ASSERT_EQ(main.size(), 1u);
    main.front()();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::nullopt);
}

// Debian's GDM as the display manager below `root`: its program (as GDM's
// build compiles it, naming its settings file and account) and its account.
void plantDebiansGdm(const std::filesystem::path& root) {
    using namespace std::string_literals;
    for (const char* folder : {"etc/X11", "usr/sbin"}) std::filesystem::create_directories(root / folder);
    std::ofstream(root / GdmLoginScreen::defaultDisplayManager) << "/usr/sbin/gdm3\n";
    std::ofstream(root / "usr/sbin/gdm3", std::ios::binary) << "\0/etc/gdm3/daemon.conf\0Debian-gdm\0"s;
    std::ofstream(root / "etc/passwd") << "Debian-gdm:x:120:125::/var/lib/gdm3:/bin/false\n";
}

TEST(LinuxSystemActions, LoginScreenMovesToXThroughTheAdministrator) {
    common::testing::TempDir dir;
    plantDebiansGdm(dir.path());
    auto shell = std::make_shared<platform::SimAdministratorShell>();
    // The administrator helper, aimed at the scratch root.
    shell->setRunner({TOLVANE_ADMIN_HELPER, "--root", dir.path().string()});
    common::MainLoop loop;
    AdminScript admin(shell, loop);
    LinuxSystemActions actions([](std::function<void()> work) { work(); }, admin, nullptr, dir.path(),
                               [](std::function<void()> work) { work(); });
    EXPECT_TRUE(actions.loginScreenNeedsX());
    std::optional<std::optional<std::string>> result;
    actions.useXForLoginScreen([&](std::optional<std::string> error) { result = std::move(error); });
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::nullopt);
    ASSERT_EQ(shell->requests().size(), 1u);
    EXPECT_EQ(shell->requests()[0].task, (std::vector<std::string>{"gdm-use-x"}));
    EXPECT_EQ(shell->requests()[0].prompt, GdmLoginScreen::prompt);
    EXPECT_FALSE(actions.loginScreenNeedsX());
}

// A Wayland login screen with Mutter's services is streamed as it is where
// GDM's login screen loads the host's GNOME Shell extension (installed, and
// enabled by the database GDM's profile reads): the move to X is offered
// only without. Why is logged once, and again only when it changes.
TEST(LinuxSystemActions, ALoginScreenWithMutterAndTheExtensionNeedsNoX) {
    auto shell = std::make_shared<platform::SimAdministratorShell>();
    common::MainLoop loop;
    AdminScript admin(shell, loop);
    common::testing::TempDir dir;
    plantDebiansGdm(dir.path());
    std::filesystem::create_directories((dir / GdmLoginScreen::shellExtension).parent_path());
    std::ofstream(dir / GdmLoginScreen::shellExtension) << "{}";
    std::filesystem::create_directories(dir / "usr/share/dconf/profile");
    std::ofstream(dir / "usr/share/dconf/profile/gdm") << "user-db:user\nfile-db:/var/lib/gdm3/greeter-dconf-defaults\n";
    bool mutter = false;
    LinuxSystemActions actions([](std::function<void()> work) { work(); }, admin, nullptr, dir.path(),
                               [](std::function<void()> work) { work(); }, {}, [&mutter] { return mutter; });
    Log::Capture log;
    EXPECT_TRUE(actions.loginScreenNeedsX());  // no Mutter
    EXPECT_TRUE(actions.loginScreenNeedsX());
    mutter = true;
    EXPECT_TRUE(actions.loginScreenNeedsX());  // no database yet
    if (common::findProgram("dconf")) {
        // The package's keyfile compiled as GDM's generate-config does.
        const auto keyfiles = dir / "usr/share/gdm/dconf";
        std::filesystem::create_directories(keyfiles);
        std::filesystem::copy_file(common::testing::sourceDir() / "packaging/dconf/50-korvel-gnome-shell",
                                   keyfiles / GdmLoginScreen::keyfileName);
        std::filesystem::create_directories(dir / "var/lib/gdm3");
        common::ProcessOptions compile;
        compile.argv = {"dconf", "compile", (dir / "var/lib/gdm3/greeter-dconf-defaults").string(), keyfiles.string()};
        ASSERT_TRUE(common::runProcess(compile, {}, std::chrono::seconds(30)).succeeded());
        EXPECT_FALSE(actions.loginScreenNeedsX());
        EXPECT_FALSE(actions.loginScreenNeedsX());
    }
    const std::size_t expected = common::findProgram("dconf") ? 3 : 2;
    EXPECT_EQ(log.count("[loginscreen] "), expected);
    EXPECT_EQ(log.count("no remote-desktop services"), 1u);
}

}  // namespace
}  // namespace tolvane
