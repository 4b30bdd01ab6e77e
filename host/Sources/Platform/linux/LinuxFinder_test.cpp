/*
 * Checks the choice of paste folder, the reading of titles and the window list. The plain tests
 * use a finder with no display, so only the file system and the strings decide the results. The
 * fixture's tests create real windows through its own X connection, while the finder reads them
 * over another one, so each helper syncs before returning. Tests that depend on the home folder
 * point HOME at a temporary directory.
 */
#include "Platform/linux/LinuxFinder.h"

// gtest before Xlib: Xlib defines None, Bool and Status as macros.
#include <gtest/gtest.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "Platform/linux/X11Connection.h"
#include "Platform/linux/testing/X11ServerTest.h"
#include "common/testing/TempDir.h"
#include "common/testing/XServer.h"

namespace tolvane::platform {
namespace {

using common::testing::ScopedEnv;
using common::testing::TempDir;
using common::testing::XServer;
using Outcome = Finder::Answer::Outcome;

// Folders are added in reverse order of preference, so each new one must take over from the answer
// before it: home, then Downloads, then Desktop.
TEST(LinuxFinder, PastesIntoDesktopThenDownloadsThenHome) {
    TempDir home;
    ScopedEnv env("HOME", home.path().c_str());
    LinuxFinder finder;
    EXPECT_EQ(finder.homeFolder(), home.path());
    auto answer = finder.insertionLocation(std::chrono::seconds(30));
    EXPECT_EQ(answer.outcome, Outcome::answered);
    EXPECT_EQ(answer.output, home.path().string());
    std::filesystem::create_directory(home / "Downloads");
    EXPECT_EQ(finder.insertionLocation(std::chrono::seconds(30)).output, (home / "Downloads").string());
    std::filesystem::create_directory(home / "Desktop");
    EXPECT_EQ(finder.insertionLocation(std::chrono::seconds(30)).output, (home / "Desktop").string());
}

TEST(LinuxFinder, WithoutADisplayThereAreNoWindows) {
    LinuxFinder finder;
    EXPECT_TRUE(finder.onScreenWindows().empty());
    // Empty here because no DisplayConfiguration was given; the bounds don't come from the X
    // display.
    EXPECT_EQ(finder.displayBounds({10, 10}), std::nullopt);
    const auto answer = finder.windowFolders(std::chrono::seconds(30));
    EXPECT_EQ(answer.outcome, Outcome::answered);
    EXPECT_EQ(answer.output, "");
}

// The folder's own name contains " - ", so cutting at the first separator gives ".../a", which
// doesn't exist. The title ending in " - Thunar" is resolved by the cut at the second one, ".../a
// - b".
TEST(LinuxFinder, FolderTitles) {
    TempDir dir;
    std::filesystem::create_directory(dir / "a - b");
    const std::string base = (dir / "a - b").string();
    struct Case {
        std::string title;
        std::optional<std::filesystem::path> folder;
    };
    const Case cases[] = {
        {base, base},
        {base + " - Thunar", base},
        {base + " \xE2\x80\x94 Dolphin", base},
        {"Documents - Files", std::nullopt},         // a bare name says too little
        {(dir / "missing").string(), std::nullopt},  // not a folder
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(LinuxFinder::folderOfTitle(c.title), c.folder) << c.title;
    EXPECT_TRUE(LinuxFinder::isFileManager("Thunar"));
    // The table holds this name in lower case, so this checks that case is ignored.
    EXPECT_TRUE(LinuxFinder::isFileManager("org.gnome.Nautilus"));
    EXPECT_FALSE(LinuxFinder::isFileManager("firefox"));
}

// Windows of other applications, made by a second X client.
class LinuxFinderOnX : public testing::X11ServerTest {
protected:

    ::Window window(Rect r, const char* cls, const std::string& title, const char* type = nullptr, long pid = 4242) {
        // Sets up what listWindows reads: the class hint, title, process id and, when given, the
        // window type. A new window is created on top of its siblings, so the order of calls sets
        // the stacking order.
        Display* d = x_->display();
        ::Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), int(r.x), int(r.y), unsigned(r.width),
                                         unsigned(r.height), 0, 0, 0);
        // XClassHint has non-const pointers, but XSetClassHint just reads the strings. The same
        // name serves as instance and class.
        XClassHint hint{const_cast<char*>(cls), const_cast<char*>(cls)};
        XSetClassHint(d, w, &hint);
        XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
        // Format 32 data is passed to Xlib as longs, which is why pid and the atom below are long.
        XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&pid), 1);
        if (type) {
            long atom = static_cast<long>(XInternAtom(d, type, False));
            XChangeProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&atom), 1);
        }
        XMapWindow(d, w);
        // Waits until the server has handled the requests; otherwise the finder's separate
        // connection might not see the window yet.
        XSync(d, False);
        return w;
    }

    // Writes the root property that windowsOf reads. Input focus and stacking order stay as they
    // are.
    void activate(::Window w) {
        Display* d = x_->display();
        long id = static_cast<long>(w);
        XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(&id), 1);
        XSync(d, False);
    }

};

TEST_F(LinuxFinderOnX, ListsWindowsFrontToBackAndTheFoldersFileManagersShow) {
    TempDir home;
    ScopedEnv env("HOME", home.path().c_str());
    std::filesystem::create_directory(home / "Desktop");
    std::filesystem::create_directory(home / "Projects");
    const std::string projects = (home / "Projects").string();

    // Created first, so it lies at the bottom and must come last in the list.
    window({0, 0, 1280, 720}, "desktop_window", "Desktop", "_NET_WM_WINDOW_TYPE_DESKTOP");
    const auto files = window({100, 50, 400, 300}, "Thunar", projects + " - Thunar");
    window({450, 300, 200, 100}, "Nemo", "Music");  // a bare name: no folder known
    const auto editor = window({600, 400, 300, 200}, "gedit", "notes.txt");

    LinuxFinder finder(server_->displayName());
    const auto windows = finder.onScreenWindows();
    // An assertion that stops the test, since the lines below index up to 3.
    ASSERT_EQ(windows.size(), 4u);
    EXPECT_EQ(windows[0].bundleID, "gedit");  // the last mapped is in front
    EXPECT_EQ(windows[0].layer, 0);
    EXPECT_EQ(windows[0].pid, 4242);
    EXPECT_EQ(windows[1].bundleID, Finder::bundleID);
    EXPECT_EQ(windows[2].bundleID, Finder::bundleID);
    // The Thunar window comes third because the Nemo one was created after it.
    EXPECT_EQ(windows[2].bounds, (Rect{100, 50, 400, 300}));
    EXPECT_EQ(windows[3].layer, -1);

    // Right is 100 + 400 = 500 and bottom is 50 + 300 = 350. The Nemo window is left out because
    // "Music" is not an absolute path, the other two because their classes are not file managers.
    EXPECT_EQ(finder.windowFolders(std::chrono::seconds(30)).output, "100,50,500,350\t" + projects + "\n");

    // A paste goes where the active file manager window shows, else to the Desktop.
    activate(files);
    EXPECT_EQ(finder.insertionLocation(std::chrono::seconds(30)).output, projects);
    // The Thunar window is still open, but a paste follows the active window alone, so the answer
    // falls back to Desktop.
    activate(editor);
    EXPECT_EQ(finder.insertionLocation(std::chrono::seconds(30)).output, (home / "Desktop").string());
}

}  // namespace
}  // namespace tolvane::platform
