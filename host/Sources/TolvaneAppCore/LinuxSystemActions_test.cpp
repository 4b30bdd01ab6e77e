#include "TolvaneAppCore/LinuxSystemActions.h"

#include <gtest/gtest.h>

#include <fstream>

#include "HostCore/System/GdmLoginScreen.h"
#include "HostCore/System/SetupChecks.h"
#include "Platform/sim/SimAdministratorShell.h"
#include "Platform/sim/SimRestartActions.h"
#include "common/MainLoop.h"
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

TEST(LinuxSystemActions, LoginScreenMovesToXThroughTheAdministrator) {
    common::testing::TempDir dir;
    std::filesystem::create_directories(dir / "etc/X11");
    std::ofstream(dir / GdmLoginScreen::defaultDisplayManager) << "/usr/sbin/gdm3\n";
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
// GDM runs the host's GNOME Shell extension (installed, its keyfile compiled
// into GDM's dconf database): the move to X is offered only without.
TEST(LinuxSystemActions, ALoginScreenWithMutterAndTheExtensionNeedsNoX) {
    auto shell = std::make_shared<platform::SimAdministratorShell>();
    common::MainLoop loop;
    AdminScript admin(shell, loop);
    struct Case {
        const char* name;
        bool mutter, extension, keyfile, database;
        bool needsX;
    };
    const Case cases[] = {
        {"no Mutter", false, true, true, true, true},
        {"Mutter, extension enabled for GDM", true, true, true, true, false},
        {"Mutter, no extension", true, false, true, true, true},
        {"Mutter, no keyfile", true, true, false, true, true},
        {"Mutter, keyfile not compiled", true, true, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        common::testing::TempDir dir;
        std::filesystem::create_directories(dir / "etc/X11");
        std::ofstream(dir / GdmLoginScreen::defaultDisplayManager) << "/usr/sbin/gdm3\n";
        if (c.extension) {
            std::filesystem::create_directories((dir / GdmLoginScreen::shellExtension).parent_path());
            std::ofstream(dir / GdmLoginScreen::shellExtension) << "{}";
        }
        std::filesystem::create_directories((dir / GdmLoginScreen::shellExtensionKeyfile).parent_path());
        if (c.keyfile) {
            std::ifstream packaged(common::testing::sourceDir() / "packaging/dconf/50-korvel-gnome-shell");
            std::ofstream(dir / GdmLoginScreen::shellExtensionKeyfile) << packaged.rdbuf();
        }
        if (c.database) std::ofstream(dir / "etc/dconf/db/gdm") << "compiled";
        const bool mutter = c.mutter;
        LinuxSystemActions actions([](std::function<void()> work) { work(); }, admin, nullptr, dir.path(),
                                   [](std::function<void()> work) { work(); }, {}, [mutter] { return mutter; });
        EXPECT_EQ(actions.loginScreenNeedsX(), c.needsX);
    }
}

}  // namespace
}  // namespace tolvane
