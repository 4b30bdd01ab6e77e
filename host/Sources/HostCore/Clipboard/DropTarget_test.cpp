/*
 * Checks how a point becomes a folder, first against a simulated desktop and then against the
 * Linux finder. The fixture lays out four windows with known bounds and layers, and its cases ask
 * for the folder at a point, while other tests call the two inner steps directly. The Linux tests
 * steer the finder only through HOME, XDG_CONFIG_HOME and the window source it is given, so they
 * set the environment before they build a finder.
 */
#include "HostCore/Clipboard/DropTarget.h"

#include <gtest/gtest.h>

#include "Platform/linux/FileManagerFinder.h"
#include "Platform/linux/compose/DesktopFallbacks.h"
#include "Platform/sim/SimFinder.h"
#include "common/Files.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {

using platform::Finder;
using platform::Rect;
using platform::SimFinder;
using Window = Finder::Window;

// Builds a window whose pid follows from its id, 90 + id, so the four windows below get the
// distinct pids 91 to 94.
Window window(std::uint64_t id, Rect bounds, std::int64_t layer, std::string program, bool fileManager) {
    Window w;
    w.id = id;
    w.bounds = bounds;
    w.layer = layer;
    w.program = std::move(program);
    w.pid = 90 + static_cast<std::int32_t>(id);
    w.fileManager = fileManager;
    return w;
}

// The layers tell these windows apart: -1 for the desktop's own window, 0 for ordinary ones and 1
// for the panel. The program name alone would not do, since kFiles and kPanel share one.
const Window kDesktopWindow = window(1, {0, 0, 1440, 900}, -1, "desktop_window", true);
const Window kFiles = window(2, {100, 100, 400, 300}, 0, "org.gnome.Nautilus", true);
const Window kEditor = window(3, {600, 500, 300, 300}, 0, "org.example.Editor", false);
const Window kPanel = window(4, {0, 0, 1440, 40}, 1, "org.gnome.Nautilus", true);

struct DropTargetFolder : ::testing::Test {
    void SetUp() override {
        finder.setHome("/home/ana");
        finder.setWindows({kPanel, kEditor, kFiles, kDesktopWindow});
        // The panel has a folder to report as well, so when a drop on it goes to Downloads, a
        // missing answer cannot be the reason.
        finder.setWindowFolders({{kFiles.id, "/home/ana/Docs/"}, {kPanel.id, "/home/ana/Panel"}});
    }
    DropTarget::Folder at(double x, double y) { return DropTarget::folder(finder, {x, y}); }
    SimFinder finder;
};

TEST_F(DropTargetFolder, WhatLiesUnderThePointDecides) {
    struct Case {
        const char* name;
        double x, y;
        DropTarget::Folder folder;
    };
    // kFiles spans x 100 to 500 and y 100 to 400, so (200, 200) hits it; (700, 600) is inside
    // kEditor, (200, 20) is in the 40 high panel, (1000, 300) touches only the desktop window, and
    // x = 2000 is past the 1440 wide screen.
    const Case cases[] = {
        {"a file manager's window", 200, 200, {"/home/ana/Docs/", "Docs"}},
        {"another program's window", 700, 600, {"/home/ana/Downloads", "Downloads"}},
        {"a file manager's window above the programs'", 200, 20, {"/home/ana/Downloads", "Downloads"}},
        {"the desktop's own window", 1000, 300, {"/home/ana/Desktop", "Desktop"}},
        {"off every window", 2000, 300, {"/home/ana/Desktop", "Desktop"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(at(c.x, c.y), c.folder);
    }
    // The file manager is asked about its own window alone, with the drop's time.
    EXPECT_EQ(finder.questions(), 1);
    // answerTimeout reaches the finder unchanged, in seconds.
    EXPECT_EQ(finder.lastTimeout(), 30);
}

TEST_F(DropTargetFolder, AFileManagerThatDoesNotSayItsFolderSendsTheDropToDownloads) {
    // The point still hits kFiles; only the answer about its folder is gone.
    finder.setWindowFolders({});
    EXPECT_EQ(at(200, 200), (DropTarget::Folder{"/home/ana/Downloads", "Downloads"}));
}

TEST(DropTarget, WhereEachAnswerLands) {
    using Kind = Finder::WindowAt::Kind;
    EXPECT_EQ(DropTarget::place({Kind::desktop, {}, {}}), DropTarget::Place::desktop());
    EXPECT_EQ(DropTarget::place({Kind::folder, kFiles, "/home/ana/Docs"}), DropTarget::Place::finder("/home/ana/Docs"));
    // The kind alone is not enough: a folder window with an empty path counts as no answer.
    EXPECT_EQ(DropTarget::place({Kind::folder, kFiles, {}}), DropTarget::Place::downloads());
    EXPECT_EQ(DropTarget::place({Kind::program, kEditor, {}}), DropTarget::Place::downloads());
    EXPECT_EQ(DropTarget::place({Kind::unknown, {}, {}}), DropTarget::Place::downloads());
}

TEST_F(DropTargetFolder, PlacesAndNames) {
    EXPECT_EQ(DropTarget::url(finder, DropTarget::Place::finder("/media/ana/Work/")),
              (DropTarget::Folder{"/media/ana/Work/", "Work"}));
    // The root has no last part to show, so its name is the path itself.
    EXPECT_EQ(DropTarget::url(finder, DropTarget::Place::finder("/")), (DropTarget::Folder{"/", "/"}));
    // The desktop and downloads folders go by their own names.
    finder.setUserFolders("/home/ana/Bureau", "/home/ana");
    EXPECT_EQ(DropTarget::url(finder, DropTarget::Place::desktop()),
              (DropTarget::Folder{"/home/ana/Bureau", "Bureau"}));
    // Any folder may serve as the downloads folder, here the home folder itself, and its name
    // still comes from the path.
    EXPECT_EQ(DropTarget::url(finder, DropTarget::Place::downloads()), (DropTarget::Folder{"/home/ana", "ana"}));
}

// A Wayland desktop that tells its windows to no one (GNOME) and has no
// XWayland: what lies under the point is not known, so no drop lands on the
// Desktop.
TEST(DropTargetOnLinux, WhereWindowsCannotBeSeenEveryDropGoesToDownloads) {
    common::testing::TempDir home;
    common::testing::ScopedEnv env("HOME", home.path().c_str());
    // This folder is never created, so no user settings are found and the default names Desktop
    // and Downloads under HOME apply.
    common::testing::ScopedEnv config("XDG_CONFIG_HOME", (home / "no-config").c_str());
    platform::FileManagerFinder hidden(platform::displayWindows(std::nullopt, true));
    // The points include the origin, a negative x as on a screen to the left, and one far outside,
    // as no position may change the result.
    for (const auto& [x, y] : std::vector<std::pair<double, double>>{{0, 0}, {700, 400}, {-1920, 0}, {5000, 3000}})
        EXPECT_EQ(DropTarget::folder(hidden, {x, y}), (DropTarget::Folder{home / "Downloads", "Downloads"}));
    // An X session without windows is its bare desktop.
    platform::FileManagerFinder none(platform::displayWindows(std::nullopt, false));
    // Only the flag given to displayWindows differs from the case above, and it moves the drop
    // from Downloads to the Desktop.
    EXPECT_EQ(DropTarget::folder(none, {700, 400}), (DropTarget::Folder{home / "Desktop", "Desktop"}));
}

// A German account: the desktop shows ~/Schreibtisch, and the downloads
// folder was moved to another disk. Drops land there, under those names.
TEST(DropTargetOnLinux, TheDesktopAndDownloadsFoldersAreThePersons) {
    common::testing::TempDir dir;
    common::testing::ScopedEnv home("HOME", (dir / "home").c_str());
    common::testing::ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").c_str());
    std::filesystem::create_directories(dir / "config");
    // One entry is relative to $HOME and the other is absolute, so both forms are read. HOME is
    // dir/home here, which makes the desktop folder dir/home/Schreibtisch.
    ASSERT_TRUE(common::writeFile(dir / "config/user-dirs.dirs",
                                  common::view("XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                                               "XDG_DOWNLOAD_DIR=\"" + (dir / "Ablage").string() + "\"\n")));
    platform::FileManagerFinder none;  // an X session without windows: the bare desktop
    EXPECT_EQ(DropTarget::folder(none, {700, 400}), (DropTarget::Folder{dir / "home/Schreibtisch", "Schreibtisch"}));
    platform::FileManagerFinder hidden(platform::displayWindows(std::nullopt, true));
    EXPECT_EQ(DropTarget::folder(hidden, {700, 400}), (DropTarget::Folder{dir / "Ablage", "Ablage"}));
}

}  // namespace
}  // namespace tolvane
