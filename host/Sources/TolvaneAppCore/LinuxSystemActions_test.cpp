#include "TolvaneAppCore/LinuxSystemActions.h"

#include <gtest/gtest.h>

#include "common/Files.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

TEST(LinuxSystemActions, RestartGoesThroughSystemdAndReportsItsFailure) {
    std::vector<std::vector<std::string>> ran;
    std::optional<std::string> outcome;
    LinuxSystemActions actions([](std::function<void()> work) { work(); },
                               [&](const std::vector<std::string>& argv) {
                                   ran.push_back(argv);
                                   return outcome;
                               });
    EXPECT_EQ(actions.politeRestart(), std::nullopt);
    EXPECT_EQ(ran, (std::vector<std::vector<std::string>>{{"systemctl", "reboot"}}));
    outcome = "systemctl failed (exit status 1)";
    EXPECT_EQ(actions.politeRestart(), outcome);
    EXPECT_FALSE(actions.fileVaultOn());
    EXPECT_TRUE(actions.armAuthenticatedRestart("u", "p").has_value());
}

TEST(LinuxSystemActions, LoginWindowChangesReportWhyOnTheMainQueue) {
    std::vector<std::function<void()>> queued;
    LinuxSystemActions actions([&](std::function<void()> work) { queued.push_back(std::move(work)); });
    std::optional<std::string> error;
    actions.installLoginWindow("/opt/Korvel.app", "/tmp/state", [&](std::optional<std::string> e) { error = e; });
    EXPECT_EQ(error, std::nullopt);
    ASSERT_EQ(queued.size(), 1u);
    queued[0]();
    EXPECT_TRUE(error.has_value());
    EXPECT_FALSE(actions.loginWindowInstalled());
}

TEST(LinuxSystemActions, RunAndWaitReportsExitStatusAndErrors) {
    common::testing::TempDir dir;
    const auto fails = dir.path() / "fails.sh";
    ASSERT_TRUE(common::writeFile(fails, common::view("#!/bin/sh\necho 'not allowed' >&2\nexit 3\n"), 0755));
    EXPECT_EQ(LinuxSystemActions::runAndWait({fails.string()}), fails.string() + " failed (exit status 3: not allowed)");
    const auto works = dir.path() / "works.sh";
    ASSERT_TRUE(common::writeFile(works, common::view("#!/bin/sh\nexit 0\n"), 0755));
    EXPECT_EQ(LinuxSystemActions::runAndWait({works.string()}), std::nullopt);
    EXPECT_TRUE(LinuxSystemActions::runAndWait({(dir.path() / "missing").string()}).has_value());
}

}  // namespace
}  // namespace tolvane
