#include "TolvaneAppCore/AppContext.h"

#include <gtest/gtest.h>

#include "Platform/sim/SimHostInfo.h"
#include "common/Files.h"
#include "common/MainLoop.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using common::testing::ScopedEnv;

TEST(AppContext, FindsTheApplicationFolderAndItsInformationFile) {
    common::testing::TempDir dir;
    ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").c_str());
    ScopedEnv state("XDG_STATE_HOME", (dir.path() / "state").c_str());
    ScopedEnv logs("VDHOST_LOGS_DIR", nullptr);
    ScopedEnv snapshot("TOLVANE_SNAPSHOT_DIR", "");
    const fs::path bundle = dir.path() / "Korvel.app";
    fs::create_directories(bundle / "Contents" / "MacOS");
    ASSERT_TRUE(common::writeFile(bundle / "Contents" / "Info.plist",
                                  common::view("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                               "<key>CFBundleIdentifier</key><string>com.example.korvel</string>"
                                               "<key>CFBundleShortVersionString</key><string>2.3</string>"
                                               "</dict></plist>")));
    auto platform = platform::makeSimPlatform();
    auto info = std::make_shared<platform::SimHostInfo>();
    info->setExecutablePath(bundle / "Contents" / "MacOS" / "Tolvane");
    platform.hostInfo = info;

    common::MainLoop main;
    const auto c = AppContext::forProcess(platform, main);
    EXPECT_EQ(c.bundlePath, bundle);
    EXPECT_TRUE(c.inAppBundle());
    EXPECT_EQ(c.bundleIdentifier, "com.example.korvel");
    EXPECT_EQ(c.bundleVersion, "2.3");
    // Present with an empty value still selects snapshot mode.
    EXPECT_TRUE(c.snapshotMode);
    EXPECT_EQ(c.stateDirectory, dir.path() / "data" / "Korvel");

    info->setExecutablePath("/usr/local/bin/Tolvane");
    ScopedEnv noSnapshot("TOLVANE_SNAPSHOT_DIR", nullptr);
    const auto bare = AppContext::forProcess(platform, main);
    EXPECT_EQ(bare.bundlePath, std::nullopt);
    EXPECT_FALSE(bare.inAppBundle());
    EXPECT_EQ(bare.bundleIdentifier, std::nullopt);
    EXPECT_FALSE(bare.snapshotMode);

    // Work for the main thread goes to the program's own loop.
    EXPECT_EQ(bare.mainLoop, &main);
    bool ran = false;
    bare.mainQueue([&] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_EQ(main.runPending(), 1u);
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tolvane
