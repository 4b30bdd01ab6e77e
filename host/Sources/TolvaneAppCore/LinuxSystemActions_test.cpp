#include "TolvaneAppCore/LinuxSystemActions.h"

#include <gtest/gtest.h>

#include "Platform/sim/SimRestartActions.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

TEST(LinuxSystemActions, RestartGoesThroughThePlatformsRestartActions) {
    auto restart = std::make_shared<platform::SimRestartActions>();
    common::testing::TempDir dir;
    bool luks = false;
    LinuxSystemActions actions([](std::function<void()> work) { work(); }, restart, dir.path(), {}, [&] { return luks; });
    EXPECT_FALSE(actions.fileVaultOn());
    luks = true;
    EXPECT_TRUE(actions.fileVaultOn());
    luks = false;
    restart->setFileVaultOn(true);
    EXPECT_TRUE(actions.fileVaultOn());
    EXPECT_EQ(actions.politeRestart(), std::nullopt);
    EXPECT_EQ(restart->restarts(), 1);
    restart->setRestartError("refused");
    EXPECT_EQ(actions.politeRestart(), "refused");

    LinuxSystemActions none([](std::function<void()> work) { work(); }, nullptr, dir.path(), {}, [] { return false; });
    EXPECT_FALSE(none.fileVaultOn());
    EXPECT_TRUE(none.politeRestart().has_value());
}

TEST(LinuxSystemActions, LoginWindowStateIsReadBelowTheSystemRootAndChangesReportOnTheMainQueue) {
    common::testing::TempDir dir;
    std::vector<std::function<void()>> background;
    std::vector<std::function<void()>> main;
    LinuxSystemActions actions([&](std::function<void()> work) { main.push_back(std::move(work)); }, nullptr,
                               dir.path(), [&](std::function<void()> work) { background.push_back(std::move(work)); });
    EXPECT_FALSE(actions.loginWindowInstalled());
    bool called = false;
    actions.uninstallLoginWindow([&](std::optional<std::string>) { called = true; });
    // Nothing runs on the caller's thread: the work waits on the background runner.
    EXPECT_EQ(background.size(), 1u);
    EXPECT_TRUE(main.empty());
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace tolvane
