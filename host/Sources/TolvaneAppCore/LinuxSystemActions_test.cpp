#include "TolvaneAppCore/LinuxSystemActions.h"

#include <gtest/gtest.h>

#include <fstream>

#include "HostCore/System/GdmLoginScreen.h"
#include "HostCore/System/SetupChecks.h"
#include "Platform/sim/SimAdministratorShell.h"
#include "Platform/sim/SimRestartActions.h"
#include "common/Log.h"
#include "common/MainLoop.h"
#include "common/Process.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

TEST(LinuxSystemActions, RestartGoesThroughThePlatformsRestartActions) {
    auto restart = std::make_shared<platform::SimRestartActions>();
    common::testing::TempDir dir;
    int probes = 0;
    common::MainLoop loop;
    AdminScript admin(nullptr, loop);
    LinuxSystemActions actions([](std::function<void()> work) { work(); }, admin, restart, dir.path(), {}, [&] {
        ++probes;
        return DiskUnlock::Report{DiskUnlock::Boot::stopsAtPassphrase, {"/dev/sda3"}, "no token"};
    });
    // The disk is probed afresh for every request.
    EXPECT_EQ(actions.restartDisk().boot, DiskUnlock::Boot::stopsAtPassphrase);
    EXPECT_EQ(actions.restartDisk().devices, std::vector<std::string>{"/dev/sda3"});
    EXPECT_EQ(probes, 2);
    EXPECT_EQ(actions.politeRestart(), std::nullopt);
    EXPECT_EQ(restart->restarts(), 1);
    restart->setRestartError("refused");
    EXPECT_EQ(actions.politeRestart(), "refused");

    LinuxSystemActions none([](std::function<void()> work) { work(); }, admin, nullptr, dir.path(), {},
                            [] { return DiskUnlock::Report{DiskUnlock::Boot::plain, {}, ""}; });
    EXPECT_EQ(none.restartDisk().boot, DiskUnlock::Boot::plain);
    EXPECT_TRUE(none.politeRestart().has_value());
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
