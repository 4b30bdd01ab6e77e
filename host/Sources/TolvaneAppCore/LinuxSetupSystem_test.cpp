#include "TolvaneAppCore/LinuxSetupSystem.h"

#include <gtest/gtest.h>

#include "common/Files.h"
#include "common/MainLoop.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

TEST(LinuxSetupSystem, PromptsCommandsAndDriverVersionsComeFromTheEngine) {
    common::MainLoop loop;
    AdminScript admin(nullptr, loop);
    LinuxSetupSystem system([](std::function<void()> work) { work(); }, admin);
    EXPECT_EQ(system.adminPrompt(AdminAction::firewall), "Korvel wants to let your laptop through the firewall.");
    EXPECT_EQ(system.adminPrompt(AdminAction::microphone),
              "Korvel wants to install the Korvel Microphone, so Mac apps can hear your laptop's mic.");
    EXPECT_EQ(system.installedDriver(), "/Library/Audio/Plug-Ins/HAL/Sonoquill.driver");

    common::testing::TempDir dir;
    const auto driver = dir.path() / "Sonoquill.driver";
    std::filesystem::create_directories(driver / "Contents");
    ASSERT_TRUE(common::writeFile(driver / "Contents" / "Info.plist",
                                  common::view("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                               "<key>CFBundleVersion</key><string>1.10</string></dict></plist>")));
    EXPECT_EQ(system.driverVersion(driver), "1.10");
    EXPECT_EQ(system.driverVersion(dir.path() / "missing.driver"), std::nullopt);
}

TEST(LinuxSetupSystem, ChecksOverStubbedToolsAndFixesFromWhatTheyFound) {
    using namespace SetupChecks;
    LinuxSetupSystem::Options options;
    options.ports = hostPorts(10);
    std::vector<std::string> calls;
    options.probes.read = [](const std::string& path) -> std::optional<std::string> {
        if (path == "/proc/net/route")
            return std::string("Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
                               "enp3s0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\n");
        return std::nullopt;
    };
    options.probes.run = [&](const std::string& program, const std::vector<std::string>& args) -> std::optional<ToolOutput> {
        calls.push_back(program);
        if (program == "ethtool") return ToolOutput{"Settings for enp3s0:\n\tSupports Wake-on: pumbg\n\tWake-on: d\n", "", 0};
        if (program == "ufw") return ToolOutput{"Status: active\n\nTo Action From\n-- ------ ----\n22/tcp ALLOW IN Anywhere\n", "", 0};
        (void)args;
        return std::nullopt;
    };
    common::MainLoop loop;
    AdminScript admin(nullptr, loop);
    LinuxSetupSystem system([](std::function<void()> work) { work(); }, admin, options);
    // Before any check there is nothing to fix, and the command says so.
    EXPECT_NE(system.wakeForNetworkCommand().find("exit 1"), std::string::npos);
    const SetupSnapshot s = system.runChecks("/opt/Korvel.app");
    EXPECT_EQ(s.wakeForNetwork, false);
    EXPECT_EQ(s.fileVaultOn, std::nullopt);
    ASSERT_TRUE(s.firewall);
    EXPECT_EQ(*s.firewall, (SetupSnapshot::Firewall{true, false, true}));
    EXPECT_EQ(system.wakeForNetworkCommand().rfind("ethtool -s 'enp3s0' wol g && ", 0), 0u);
    EXPECT_EQ(system.allowInFirewallCommand("/opt/Korvel.app"),
              "ufw allow proto tcp to any port 47994,47999,48020,48122 && "
              "ufw allow proto udp to any port 48008,48009,48010,48121");
}

}  // namespace
}  // namespace tolvane
