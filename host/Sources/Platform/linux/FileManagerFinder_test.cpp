/*
 * Checks how a window is matched to a folder, mostly through tables of cases run in a loop. The
 * static folderOfTitle() and folderOfWindow() are given titles and hand-filled OpenLocations, so
 * their tests need no bus. The last test runs windowAt() as a whole against a fake desktop whose
 * answer is replaced for each case. Folders are created in a temporary directory because a title
 * counts only when it names a directory that exists.
 */
#include "Platform/linux/FileManagerFinder.h"

#include <gtest/gtest.h>

#include "common/testing/TempDir.h"

namespace tolvane::platform {
namespace {

using common::testing::TempDir;
TEST(FileManagerFinder, WithoutWindowsEveryPointIsTheDesktop) {
    using Kind = Finder::WindowAt::Kind;
    // Default arguments leave the finder with a null window source, the case in which both methods
    // return before touching the desktop or the bus.
    FileManagerFinder finder;
    EXPECT_TRUE(finder.onScreenWindows().empty());
    EXPECT_EQ(finder.windowAt({10, 10}, std::chrono::seconds(30)).kind, Kind::desktop);
}

TEST(FileManagerFinder, FolderTitles) {
    TempDir dir;
    // The name itself contains the " - " separator, so cutting at the first one would give a path
    // ending in "a", which does not exist here. The titles below must still resolve to the whole
    // name.
    std::filesystem::create_directory(dir / "a - b");
    // The escape is a tab character, so the folder's name is "tab", a tab and "here".
    std::filesystem::create_directory(dir / "tab\there");
    const std::string base = (dir / "a - b").string();
    struct Case {
        std::string title;
        std::optional<std::filesystem::path> folder;
    };
    const Case cases[] = {
        {base, base},
        {base + " - Thunar", base},
        {base + " \xE2\x80\x94 Dolphin", base},
        {(dir / "tab\there").string(), dir / "tab\there"},  // any name a folder can have
        {"Documents - Files", std::nullopt},          // a bare name says too little
        {(dir / "missing").string(), std::nullopt},  // not a folder
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(FileManagerFinder::folderOfTitle(c.title), c.folder) << c.title;
    EXPECT_TRUE(isFileManager("Thunar"));
    EXPECT_TRUE(isFileManager("org.gnome.Nautilus"));
    EXPECT_FALSE(isFileManager("firefox"));
}

TEST(FileManagerFinder, WhereTheFolderOfAWindowIsLearnt) {
    TempDir dir;
    std::filesystem::create_directories(dir / "said");
    std::filesystem::create_directories(dir / "by id");
    std::filesystem::create_directories(dir / "titled");
    FileManagerFinder::OpenLocations locations;
    locations.byObjectPath["/org/gnome/Nautilus/window/1"] = dir / "said";
    // 77 is the only X window listed. The rows below that pass 5 therefore miss this map, and
    // their result has to come from the object path or the title.
    locations.byWindow[77] = dir / "by id";
    const std::string titled = (dir / "titled").string();
    const auto window = [](std::string title, std::string objectPath, std::uint32_t xWindow) {
        DesktopWindows::Window w;
        w.window.title = std::move(title);
        w.objectPath = std::move(objectPath);
        w.xWindow = xWindow;
        return w;
    };
    struct Case {
        const char* name;
        DesktopWindows::Window window;
        std::optional<std::filesystem::path> folder;
    };
    // The second row gives a title that would resolve by itself, which proves the order: the
    // published folder wins. The fourth has an object path and an X window that are both unlisted,
    // so the title is cut before " - Thunar" and names the folder.
    const Case cases[] = {
        {"the file manager says, by object path", window("Documents", "/org/gnome/Nautilus/window/1", 5), dir / "said"},
        {"its word beats the title", window(titled, "/org/gnome/Nautilus/window/1", 5), dir / "said"},
        {"the file manager says, by X window", window("Music", "", 77), dir / "by id"},
        {"unknown to it: the title", window(titled + " - Thunar", "/org/gnome/Nautilus/window/9", 5), dir / "titled"},
        {"a bare name says too little", window("Documents", "/org/gnome/Nautilus/window/9", 5), std::nullopt},
        {"nothing at all", window("", "", 0), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(FileManagerFinder::folderOfWindow(c.window, locations), c.folder) << c.name;
}

// A window known by neither key (a Wayland window on KDE): the file
// manager's one published window, when the window is of its process.
TEST(FileManagerFinder, AWindowKnownOnlyByItsProcess) {
    TempDir dir;
    std::filesystem::create_directories(dir / "one");
    std::filesystem::create_directories(dir / "two");
    std::filesystem::create_directories(dir / "titled");
    FileManagerFinder::OpenLocations one;
    one.byObjectPath["/org/gnome/Nautilus/window/1"] = dir / "one";
    one.pid = 4242;
    // The copy keeps window/1 and pid 4242 and gains a second window, so the process still matches
    // but no longer points to a single folder.
    FileManagerFinder::OpenLocations two = one;
    two.byObjectPath["/org/gnome/Nautilus/window/2"] = dir / "two";
    FileManagerFinder::OpenLocations byX;
    byX.byWindow[77] = dir / "one";
    byX.pid = 4242;
    // The defaults describe a window with no object path, no X window and a title that is not a
    // path, so a folder can come only from the process match unless a row says otherwise.
    const auto window = [](std::int32_t pid, std::string title = "Files", std::uint32_t xWindow = 0) {
        DesktopWindows::Window w;
        w.window.pid = pid;
        w.window.title = std::move(title);
        w.xWindow = xWindow;
        return w;
    };
    struct Case {
        const char* name;
        DesktopWindows::Window window;
        // Held by reference, so the OpenLocations objects above have to outlive the table.
        const FileManagerFinder::OpenLocations& locations;
        std::optional<std::filesystem::path> folder;
    };
    const std::string titled = (dir / "titled").string();
    // In the last row X window 78 is set but only 77 is published. Having a key rules out the
    // process match although pid 4242 is right, and "Files" is no absolute path, so nothing is
    // found.
    const Case cases[] = {
        {"its one window", window(4242), one, dir / "one"},
        {"its one window, told by X window", window(4242), byX, dir / "one"},
        {"another process's window", window(4243), one, std::nullopt},
        {"a window of no known process", window(0), one, std::nullopt},
        {"two windows: which is not known, the title says", window(4242, titled), two, dir / "titled"},
        {"two windows and a bare title", window(4242), two, std::nullopt},
        {"an X window it does not name", window(4242, "Files", 78), byX, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(FileManagerFinder::folderOfWindow(c.window, c.locations), c.folder) << c.name;
}

// A desktop that tells only which window lies under a point (as a
// compositor's script or extension does) and lists none: the finder asks it,
// and learns a file manager's folder from its title.
class PointedWindows final : public DesktopWindows {
public:
    std::vector<Window> windows() override { return {}; }
    At windowAt(Point point) override {
        // Recorded so that the test can check that the finder passes its point on unchanged.
        asked.push_back(point);
        return answer;
    }
    At answer;
    std::vector<Point> asked;
};

TEST(FileManagerFinder, ADesktopThatTellsOnlyTheWindowUnderAPoint) {
    using Kind = Finder::WindowAt::Kind;
    TempDir home;
    std::filesystem::create_directory(home / "Projects");
    const std::string projects = (home / "Projects").string();
    // The test keeps its own pointer to the desktop it gives the finder, so it can set the next
    // answer and read back the points asked for. The bus address names a socket that does not
    // exist, which leaves the title as the only source of a folder.
    auto desktop = std::make_shared<PointedWindows>();
    // No file manager publishes its folders on this bus.
    FileManagerFinder finder(desktop, "unix:path=" + (home / "no-bus").string());
    Finder::Window files;
    files.id = 7;
    files.program = "org.gnome.Nautilus";
    files.title = projects;
    files.pid = 4242;
    files.fileManager = true;
    // Panel and editor keep the title that names an existing folder. Their expected kind is still
    // program, which shows that the layer and the fileManager flag are checked before the title is
    // considered.
    Finder::Window panel = files;
    panel.layer = 1;
    Finder::Window editor = files;
    editor.program = "org.example.Editor";
    editor.fileManager = false;
    using At = DesktopWindows::At;
    struct Case {
        const char* name;
        At answer;
        Finder::WindowAt expected;
    };
    const Case cases[] = {
        {"a file manager's window showing a folder", {At::Kind::window, {files, {}, 0}}, {Kind::folder, files, projects}},
        {"a file manager's window above the programs'", {At::Kind::window, {panel, {}, 0}}, {Kind::program, panel, {}}},
        {"another program's window", {At::Kind::window, {editor, {}, 0}}, {Kind::program, editor, {}}},
        {"the bare desktop", {At::Kind::desktop, {}}, {Kind::desktop, {}, {}}},
        {"not known", {At::Kind::unknown, {}}, {Kind::unknown, {}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desktop->answer = c.answer;
        // The whole WindowAt is compared, so the window handed back and the folder must match as
        // well as the kind.
        EXPECT_EQ(finder.windowAt({640, 360}, std::chrono::seconds(30)), c.expected);
        EXPECT_EQ(desktop->asked.back(), (Point{640, 360}));
    }
    EXPECT_TRUE(finder.onScreenWindows().empty());
}

}  // namespace
}  // namespace tolvane::platform
