#include "TolvaneAppCore/LinuxSetupSystem.h"

#include <gtest/gtest.h>

#include "common/Files.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

TEST(LinuxSetupSystem, PromptsCommandsAndDriverVersionsComeFromTheEngine) {
    LinuxSetupSystem system([](std::function<void()> work) { work(); });
    EXPECT_EQ(system.adminPrompt(AdminAction::firewall), "Korvel wants to let your laptop through the firewall.");
    EXPECT_EQ(system.adminPrompt(AdminAction::microphone),
              "Korvel wants to install the Korvel Microphone, so Mac apps can hear your laptop's mic.");
    EXPECT_EQ(system.wakeForNetworkCommand(), "/usr/bin/pmset -a womp 1");
    EXPECT_EQ(system.installedDriver(), "/Library/Audio/Plug-Ins/HAL/Sonoquill.driver");
    // The path is quoted, so a quote in it cannot end the word.
    EXPECT_NE(system.allowInFirewallCommand("/opt/it's.app").find("'/opt/it'\\''s.app'"), std::string::npos);

    common::testing::TempDir dir;
    const auto driver = dir.path() / "Sonoquill.driver";
    std::filesystem::create_directories(driver / "Contents");
    ASSERT_TRUE(common::writeFile(driver / "Contents" / "Info.plist",
                                  common::view("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                               "<key>CFBundleVersion</key><string>1.10</string></dict></plist>")));
    EXPECT_EQ(system.driverVersion(driver), "1.10");
    EXPECT_EQ(system.driverVersion(dir.path() / "missing.driver"), std::nullopt);
}

}  // namespace
}  // namespace tolvane
