/*
 * Builds the context twice from one sim host info and one main loop: first inside a folder with an
 * app-release, then from a path that has none beside it. The environment is set up before each
 * call because forProcess() reads it while it runs.
 */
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

TEST(AppContext, FindsTheProgramFolderAndItsAppRelease) {
    common::testing::TempDir dir;
    ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").c_str());
    ScopedEnv state("XDG_STATE_HOME", (dir.path() / "state").c_str());
    ScopedEnv logs("VDHOST_LOGS_DIR", nullptr);
    ScopedEnv snapshot("TOLVANE_SNAPSHOT_DIR", "");
    const fs::path folder = dir.path() / "lib" / "korvel";
    fs::create_directories(folder);
    // The comment line and the extra PROGRAM key must not disturb the reading, and the quotes
    // around 2.3 are not part of the version.
    ASSERT_TRUE(common::writeFile(folder / "app-release",
                                  common::view("# a comment\nID=com.example.korvel\nVERSION_ID=\"2.3\"\nPROGRAM=Tolvane\n")));
    auto platform = platform::makeSimPlatform();
    auto info = std::make_shared<platform::SimHostInfo>();
    info->setExecutablePath(folder / "Tolvane");
    // `info` stays shared with the platform record, so the later setExecutablePath() also changes
    // what the second forProcess() sees.
    platform.hostInfo = info;

    common::MainLoop main;
    const auto c = AppContext::forProcess(platform, main);
    EXPECT_EQ(c.programFolder, folder);
    EXPECT_TRUE(c.inProgramFolder());
    EXPECT_EQ(c.appIdentifier, "com.example.korvel");
    EXPECT_EQ(c.appVersion, "2.3");
    // Present with an empty value still selects snapshot mode.
    EXPECT_TRUE(c.snapshotMode);
    // The state folder follows XDG_DATA_HOME, not XDG_STATE_HOME.
    EXPECT_EQ(c.stateDirectory, dir.path() / "data" / "Korvel");

    // A program with no app-release beside it (a build's bin/) is in none.
    info->setExecutablePath(dir.path() / "bin" / "Tolvane");
    ScopedEnv noSnapshot("TOLVANE_SNAPSHOT_DIR", nullptr);
    const auto bare = AppContext::forProcess(platform, main);
    EXPECT_EQ(bare.programFolder, std::nullopt);
    EXPECT_FALSE(bare.inProgramFolder());
    EXPECT_EQ(bare.appIdentifier, std::nullopt);
    EXPECT_FALSE(bare.snapshotMode);

    // Work for the main thread goes to the program's own loop.
    EXPECT_EQ(bare.mainLoop, &main);
    bool ran = false;
    bare.mainQueue([&] { ran = true; });
    EXPECT_FALSE(ran);
    // One piece of work in total: building the two contexts posted nothing.
    EXPECT_EQ(main.runPending(), 1u);
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tolvane
