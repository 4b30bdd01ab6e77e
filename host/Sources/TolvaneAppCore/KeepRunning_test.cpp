/*
 * Exercises the marker file on a real temporary folder, and the relaunch that sets it before the
 * app quits. The relaunch tests replace quitting and spawning with callbacks, so one object can go
 * through success and failure in the same process. The last test starts a real detached child and
 * times it.
 */
#include "TolvaneAppCore/KeepRunning.h"

#include <gtest/gtest.h>

#include "TolvaneAppCore/AppRelaunch.h"

#include <chrono>
#include <thread>
#include "common/Files.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

TEST(KeepRunning, WritesRewritesAndDeletesTheMarker) {
    common::testing::TempDir dir;
    // Neither "state" nor "Korvel" exists yet, so the first write has to create both levels.
    const KeepRunning keep(dir.path() / "state" / "Korvel", std::string("com.example.app"));
    EXPECT_EQ(keep.marker(), dir.path() / "state" / "Korvel" / "com.example.app.keep-running");

    keep.markUpdating();
    EXPECT_EQ(common::readTextFile(keep.marker()), "updating");
    keep.markRunning();
    EXPECT_EQ(common::readTextFile(keep.marker()), "");
    keep.clearMarker();
    EXPECT_FALSE(fs::exists(keep.marker()));
    // Deleting a missing marker is no failure.
    keep.clearMarker();
}

TEST(KeepRunning, OutsideAProgramFolderUsesTheFallbackIdentifier) {
    const KeepRunning keep("/tmp/x", std::nullopt);
    EXPECT_EQ(keep.marker().filename(), "com.brisalt.tolvane.keep-running");
    EXPECT_EQ(keep.agent().name, "com.brisalt.tolvane.watchdog");
    EXPECT_EQ(keep.agent().kind, platform::Autostart::Kind::agent);
    EXPECT_EQ(keep.mainApp().name, "com.brisalt.tolvane");
}

TEST(AppRelaunch, MarksUpdatingThenQuitsOrRestoresTheMarkerOnFailure) {
    common::testing::TempDir dir;
    const KeepRunning keep(dir.path(), std::nullopt);
    // These locals are captured by reference: the count shows whether the app was told to quit,
    // and `spawnError` lets the test switch the next spawn to failure.
    int terminated = 0;
    std::vector<std::vector<std::string>> spawned;
    std::optional<std::string> spawnError;
    AppRelaunch relaunch(keep, "/usr/lib/korvel/Tolvane", [&] { ++terminated; }, [&](const std::vector<std::string>& argv) {
        // The marker already says "updating" when the child starts.
        EXPECT_EQ(common::readTextFile(keep.marker()), "updating");
        spawned.push_back(argv);
        return spawnError;
    });

    relaunch.quitAndReopen();
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_EQ(terminated, 1);
    EXPECT_EQ(common::readTextFile(keep.marker()), "updating");

    // With a failed spawn the quit callback must not run, so the count stays at 1, and the marker
    // goes from "updating" back to empty because the app keeps running.
    spawnError = "no shell";
    relaunch.quitAndReopen();
    EXPECT_EQ(terminated, 1);
    EXPECT_EQ(common::readTextFile(keep.marker()), "");
}

// The target is the program itself, no shell's script; the detached child
// starts it a second later.
TEST(AppRelaunch, TheTargetIsTheProgramAndStartsASecondLater) {
    // Quotes, spaces and "$(id)" stay untouched in a single argument, which holds only if no shell
    // parses the path.
    EXPECT_EQ(AppRelaunch::command("/opt/My \"Apps\" $(id)/Tolvane"),
              std::vector<std::string>{"/opt/My \"Apps\" $(id)/Tolvane"});
    common::testing::TempDir dir;
    // The space and apostrophe would split or unbalance a command line that was put together
    // without quoting.
    const auto mark = dir.path() / "it's started";
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(AppRelaunch::spawnDetached({"/usr/bin/touch", mark.string()}), std::nullopt);
    // Polls every 20 ms and gives up after 10 seconds, so a child that never starts fails the test
    // instead of hanging it.
    while (!std::filesystem::exists(mark) && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(std::filesystem::exists(mark));
    // The clock started before the spawn, so the elapsed time includes the child's delay; 900 ms
    // leaves some slack below the full second.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    // A program that is not there is no quit: the caller is told.
    EXPECT_NE(AppRelaunch::spawnDetached({(dir.path() / "gone").string()}), std::nullopt);
}

}  // namespace
}  // namespace tolvane
