#include "HostCore/Clipboard/DropTarget.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "Platform/linux/FileManagerFinder.h"
#include "Platform/sim/SimFinder.h"
#include "common/Files.h"
#include "common/Log.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

using platform::Finder;
using platform::Rect;
using platform::SimFinder;
using Window = Finder::Window;
using HitKind = DropTarget::Hit::Kind;
using Outcome = Finder::Answer::Outcome;

constexpr std::int32_t kOwn = 500;
const Rect kDisplay{0, 0, 1440, 900};

Window desktopPicture() { return {kDisplay, -2147483623, 1, "com.apple.dock", 90}; }
Window finderWindow(Rect r) { return {r, 0, 1, "com.apple.finder", 91}; }
Window editor(Rect r) { return {r, 0, 1, "com.example.editor", 92}; }

TEST(DropTarget, ClassifiesWhatLiesUnderThePoint) {
    const Rect finderFrame{100, 100, 400, 300};
    struct Case {
        const char* name;
        std::vector<Window> windows;
        std::optional<Rect> display;
        DropTarget::Hit hit;
    };
    const Case cases[] = {
        {"no windows", {}, kDisplay, {HitKind::desktop, {}}},
        {"desktop picture", {desktopPicture()}, kDisplay, {HitKind::desktop, {}}},
        {"finder window", {finderWindow(finderFrame), desktopPicture()}, kDisplay, {HitKind::finderWindow, finderFrame}},
        {"editor in front of finder", {editor({0, 0, 800, 800}), finderWindow(finderFrame)}, kDisplay, {HitKind::otherWindow, {}}},
        {"window of no application", {{finderFrame, 0, 1, std::nullopt, 93}}, kDisplay, {HitKind::otherWindow, {}}},
        {"menu above normal level", {{finderFrame, 101, 1, "com.apple.finder", 91}}, kDisplay, {HitKind::otherWindow, {}}},
        {"dock bar", {{{0, 150, 1440, 100}, 20, 1, "com.apple.dock", 90}}, kDisplay, {HitKind::otherWindow, {}}},
        {"full-display dock window", {{{1, 1, 1438, 898}, 20, 1, "com.apple.dock", 90}, desktopPicture()}, kDisplay, {HitKind::desktop, {}}},
        {"full-display dock, display unknown", {{kDisplay, 20, 1, "com.apple.dock", 90}}, std::nullopt, {HitKind::otherWindow, {}}},
        {"host's own window", {{finderFrame, 0, 1, "com.brisalt.tolvane", kOwn}, finderWindow(finderFrame)}, kDisplay, {HitKind::finderWindow, finderFrame}},
        {"alpha 0.01 passed over", {{finderFrame, 0, 0.01, "com.example.editor", 92}}, kDisplay, {HitKind::desktop, {}}},
        {"alpha 0.02 decides", {{finderFrame, 0, 0.02, "com.example.editor", 92}}, kDisplay, {HitKind::otherWindow, {}}},
        {"window elsewhere", {editor({900, 500, 100, 100})}, kDisplay, {HitKind::desktop, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DropTarget::kind({200, 200}, c.windows, c.display, kOwn), c.hit);
    }
}

TEST(DropTarget, ReadsFinderWindowListings) {
    const auto windows = DropTarget::parseFinderWindows(
        "10,20,110,220\t/Users/a/Docs/\n"
        "\n"
        "no tab here\n"
        "1,2,3\t/too/few\n"
        " 5 , 6,word, 7 ,8\t/stray/word/\n"
        "1,2,3,4\t\n"
        "\t/no/bounds\n"
        "0,0,1,1,2\t/five\n");
    EXPECT_EQ(windows, (std::vector<DropTarget::FinderWindow>{{{10, 20, 100, 200}, "/Users/a/Docs/"},
                                                              {{5, 6, 2, 2}, "/stray/word/"}}));
}

struct DropTargetFolder : ::testing::Test {
    void SetUp() override {
        finder.setHome("/home/ana");
        finder.setDisplays({kDisplay});
        finder.setWindowFolders(SimFinder::answered("101,99,501,401\t/home/ana/Docs/\n"
                                                    "0,0,1440,900\t/home/ana/Behind\n"));
    }
    DropTarget::Folder at(double x, double y) { return DropTarget::folder(finder, {x, y}); }
    SimFinder finder;
};

TEST_F(DropTargetFolder, FinderWindowNearlyMatchingGivesItsFolder) {
    finder.setWindows({finderWindow({100, 100, 400, 300}), desktopPicture()});
    EXPECT_EQ(at(200, 200), (DropTarget::Folder{"/home/ana/Docs/", "Docs"}));
    EXPECT_EQ(finder.lastTimeout(), 30);
}

TEST_F(DropTargetFolder, UnlistedFinderWindowFallsBackToAListedOneUnderThePoint) {
    finder.setWindows({finderWindow({600, 500, 300, 300})});
    EXPECT_EQ(at(700, 600), (DropTarget::Folder{"/home/ana/Behind", "Behind"}));
    finder.setWindowFolders(SimFinder::answered("101,99,501,401\t/home/ana/Docs/\n"));
    EXPECT_EQ(at(700, 600), (DropTarget::Folder{"/home/ana/Downloads", "Downloads"}));
}

TEST_F(DropTargetFolder, DesktopAndOtherWindows) {
    finder.setWindows({editor({100, 100, 400, 300}), desktopPicture()});
    EXPECT_EQ(at(200, 200), (DropTarget::Folder{"/home/ana/Downloads", "Downloads"}));
    EXPECT_EQ(at(1000, 800), (DropTarget::Folder{"/home/ana/Desktop", "Desktop"}));
    EXPECT_EQ(finder.questions(), 0);  // Finder is asked only about its own windows
}

TEST_F(DropTargetFolder, FinderNotAnsweringSendsTheDropToDownloads) {
    Log::Capture log;
    finder.setWindows({finderWindow({100, 100, 400, 300})});
    Finder::Answer late;
    late.outcome = Outcome::timedOut;
    finder.setWindowFolders(late);
    EXPECT_EQ(at(200, 200).name, "Downloads");
    EXPECT_TRUE(log.contains("WARN [files] the file manager didn't answer within 30 s"));
    Finder::Answer refused;
    refused.outcome = Outcome::failed;
    refused.error = "org.freedesktop.DBus.Error.AccessDenied: Rejected send message\n";
    finder.setWindowFolders(refused);
    EXPECT_EQ(at(200, 200).name, "Downloads");
    EXPECT_TRUE(log.contains(
        "WARN [files] asking the file manager failed: org.freedesktop.DBus.Error.AccessDenied: Rejected send message"));
}

TEST_F(DropTargetFolder, PlacesAndNames) {
    EXPECT_EQ(DropTarget::url(finder, DropTarget::Place::finder("/Volumes/Work/")),
              (DropTarget::Folder{"/Volumes/Work/", "Work"}));
    EXPECT_EQ(DropTarget::url(finder, DropTarget::Place::finder("/")), (DropTarget::Folder{"/", "/"}));
    // The desktop and downloads folders go by their own names.
    finder.setUserFolders("/home/ana/Bureau", "/home/ana");
    EXPECT_EQ(DropTarget::url(finder, DropTarget::Place::desktop()),
              (DropTarget::Folder{"/home/ana/Bureau", "Bureau"}));
    EXPECT_EQ(DropTarget::url(finder, DropTarget::Place::downloads()), (DropTarget::Folder{"/home/ana", "ana"}));
}

// A Wayland desktop that lists its windows to no one (GNOME): what lies under
// the point is not known, so no drop lands on the Desktop.
TEST(DropTargetOnLinux, WhereWindowsCannotBeSeenEveryDropGoesToDownloads) {
    common::testing::TempDir home;
    common::testing::ScopedEnv env("HOME", home.path().c_str());
    common::testing::ScopedEnv config("XDG_CONFIG_HOME", (home / "no-config").c_str());
    platform::FileManagerFinder hidden(std::nullopt, nullptr, std::nullopt, std::nullopt, true);
    for (const auto& [x, y] : std::vector<std::pair<double, double>>{{0, 0}, {700, 400}, {-1920, 0}, {5000, 3000}})
        EXPECT_EQ(DropTarget::folder(hidden, {x, y}), (DropTarget::Folder{home / "Downloads", "Downloads"}));
    // An X session without windows is its bare desktop.
    platform::FileManagerFinder none;
    EXPECT_EQ(DropTarget::folder(none, {700, 400}), (DropTarget::Folder{home / "Desktop", "Desktop"}));
}

// A German account: the desktop shows ~/Schreibtisch, and the downloads
// folder was moved to another disk. Drops land there, under those names.
TEST(DropTargetOnLinux, TheDesktopAndDownloadsFoldersAreThePersons) {
    common::testing::TempDir dir;
    common::testing::ScopedEnv home("HOME", (dir / "home").c_str());
    common::testing::ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").c_str());
    std::filesystem::create_directories(dir / "config");
    ASSERT_TRUE(common::writeFile(dir / "config/user-dirs.dirs",
                                  common::view("XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                                               "XDG_DOWNLOAD_DIR=\"" + (dir / "Ablage").string() + "\"\n")));
    platform::FileManagerFinder none;  // an X session without windows: the bare desktop
    EXPECT_EQ(DropTarget::folder(none, {700, 400}), (DropTarget::Folder{dir / "home/Schreibtisch", "Schreibtisch"}));
    platform::FileManagerFinder hidden(std::nullopt, nullptr, std::nullopt, std::nullopt, true);
    EXPECT_EQ(DropTarget::folder(hidden, {700, 400}), (DropTarget::Folder{dir / "Ablage", "Ablage"}));
}

}  // namespace
}  // namespace tolvane
