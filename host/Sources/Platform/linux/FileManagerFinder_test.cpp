#include "Platform/linux/FileManagerFinder.h"

// gtest before Xlib: Xlib defines None, Bool and Status as macros.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status  // Xlib's macro would rename common::Status; the same type, by name:
typedef int Status;

#include <atomic>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "Platform/linux/wlroots/WlrSwayIpc.h"
#include "Platform/linux/x11/X11Connection.h"
#include "Platform/linux/testing/WaylandPainter.h"
#include "Platform/linux/testing/X11ServerTest.h"
#include "common/testing/DBusDaemon.h"
#include "common/testing/SwayCompositor.h"
#include "common/testing/TempDir.h"
#include "common/testing/WaitFor.h"
#include "common/testing/XServer.h"

namespace tolvane::platform {
namespace {

using common::testing::ScopedEnv;
using common::testing::TempDir;
using common::testing::XServer;
using Outcome = Finder::Answer::Outcome;

TEST(FileManagerFinder, WithoutADisplayThereAreNoWindows) {
    FileManagerFinder finder;
    EXPECT_TRUE(finder.onScreenWindows().empty());
    EXPECT_EQ(finder.displayBounds({10, 10}), std::nullopt);
    const auto answer = finder.windowFolders(std::chrono::seconds(30));
    EXPECT_EQ(answer.outcome, Outcome::answered);
    EXPECT_EQ(answer.output, "");
}

TEST(FileManagerFinder, FolderTitles) {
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
    for (const auto& c : cases) EXPECT_EQ(FileManagerFinder::folderOfTitle(c.title), c.folder) << c.title;
    EXPECT_TRUE(FileManagerFinder::isFileManager("Thunar"));
    EXPECT_TRUE(FileManagerFinder::isFileManager("org.gnome.Nautilus"));
    EXPECT_FALSE(FileManagerFinder::isFileManager("firefox"));
}

// Windows of other applications, made by a second X client.
class FileManagerFinderOnX : public testing::X11ServerTest {
protected:

    ::Window window(Rect r, const char* cls, const std::string& title, const char* type = nullptr, long pid = 4242,
                    const std::string& objectPath = {}) {
        Display* d = x_->display();
        ::Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), int(r.x), int(r.y), unsigned(r.width),
                                         unsigned(r.height), 0, 0, 0);
        XClassHint hint{const_cast<char*>(cls), const_cast<char*>(cls)};
        XSetClassHint(d, w, &hint);
        XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
        XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&pid), 1);
        if (type) {
            long atom = static_cast<long>(XInternAtom(d, type, False));
            XChangeProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&atom), 1);
        }
        if (!objectPath.empty()) {
            XChangeProperty(d, w, XInternAtom(d, "_GTK_WINDOW_OBJECT_PATH", False),
                            XInternAtom(d, "UTF8_STRING", False), 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(objectPath.data()), int(objectPath.size()));
        }
        XMapWindow(d, w);
        XSync(d, False);
        return w;
    }

};

TEST_F(FileManagerFinderOnX, ListsWindowsFrontToBackAndTheFoldersFileManagersShow) {
    TempDir home;
    ScopedEnv env("HOME", home.path().c_str());
    std::filesystem::create_directory(home / "Desktop");
    std::filesystem::create_directory(home / "Projects");
    const std::string projects = (home / "Projects").string();

    window({0, 0, 1280, 720}, "desktop_window", "Desktop", "_NET_WM_WINDOW_TYPE_DESKTOP");
    window({100, 50, 400, 300}, "Thunar", projects + " - Thunar");
    window({450, 300, 200, 100}, "Nemo", "Music");  // a bare name: no folder known
    window({600, 400, 300, 200}, "gedit", "notes.txt");

    FileManagerFinder finder(server_->displayName());
    const auto windows = finder.onScreenWindows();
    ASSERT_EQ(windows.size(), 4u);
    EXPECT_EQ(windows[0].bundleID, "gedit");  // the last mapped is in front
    EXPECT_EQ(windows[0].layer, 0);
    EXPECT_EQ(windows[0].pid, 4242);
    EXPECT_EQ(windows[1].bundleID, Finder::bundleID);
    EXPECT_EQ(windows[2].bundleID, Finder::bundleID);
    EXPECT_EQ(windows[2].bounds, (Rect{100, 50, 400, 300}));
    EXPECT_EQ(windows[3].layer, -1);

    EXPECT_EQ(finder.windowFolders(std::chrono::seconds(30)).output, "100,50,500,350\t" + projects + "\n");
}

TEST(FileManagerFinder, WhereTheFolderOfAWindowIsLearnt) {
    TempDir dir;
    std::filesystem::create_directories(dir / "said");
    std::filesystem::create_directories(dir / "by id");
    std::filesystem::create_directories(dir / "titled");
    FileManagerFinder::OpenLocations locations;
    locations.byObjectPath["/org/gnome/Nautilus/window/1"] = dir / "said";
    locations.byWindow[77] = dir / "by id";
    const std::string titled = (dir / "titled").string();
    struct Case {
        const char* name;
        FileManagerFinder::WindowFacts window;
        std::optional<std::filesystem::path> folder;
    };
    const Case cases[] = {
        {"the file manager says, by object path", {"Documents", "/org/gnome/Nautilus/window/1", 5}, dir / "said"},
        {"its word beats the title", {titled, "/org/gnome/Nautilus/window/1", 5}, dir / "said"},
        {"the file manager says, by X window", {"Music", "", 77}, dir / "by id"},
        {"unknown to it: the title", {titled + " - Thunar", "/org/gnome/Nautilus/window/9", 5}, dir / "titled"},
        {"a bare name says too little", {"Documents", "/org/gnome/Nautilus/window/9", 5}, std::nullopt},
        {"nothing at all", {"", "", 0}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(FileManagerFinder::folderOfWindow(c.window, locations), c.folder) << c.name;
}

// A file manager on a private session bus, serving its own thread: it says
// which folders its windows show, says it in the wrong shape, or never
// answers at all.
class StandInFileManager {
public:
    enum class Mode { answer, garbage, silent };
    std::map<std::string, std::vector<std::string>> byObjectPath;
    std::map<std::uint32_t, std::vector<std::string>> byWindow;

    StandInFileManager(const std::string& address, Mode mode) {
        EXPECT_GE(sd_bus_new(&bus_), 0);
        sd_bus_set_address(bus_, address.c_str());
        sd_bus_set_bus_client(bus_, 1);
        EXPECT_GE(sd_bus_start(bus_), 0);
        static const sd_bus_vtable good[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_PROPERTY("OpenWindowsWithLocations", "a{sas}", &StandInFileManager::windows, 0, 0),
            SD_BUS_PROPERTY("XUbuntuOpenLocationsXids", "a{uas}", &StandInFileManager::xids, 0, 0),
            SD_BUS_PROPERTY("OpenLocations", "as", &StandInFileManager::all, 0, 0),
            SD_BUS_VTABLE_END};
        static const sd_bus_vtable bad[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_PROPERTY("OpenWindowsWithLocations", "as", &StandInFileManager::all, 0, 0),
            SD_BUS_PROPERTY("XUbuntuOpenLocationsXids", "a{sas}", &StandInFileManager::windows, 0, 0),
            SD_BUS_VTABLE_END};
        EXPECT_GE(sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/FileManager1",
                                           "org.freedesktop.FileManager1", mode == Mode::garbage ? bad : good, this),
                  0);
        EXPECT_GE(sd_bus_request_name(bus_, "org.freedesktop.FileManager1", 0), 0);
        if (mode != Mode::silent) {
            thread_ = std::thread([this] {
                while (!stop_) {
                    while (sd_bus_process(bus_, nullptr) > 0) {
                    }
                    sd_bus_wait(bus_, 20'000);
                }
            });
        }
    }
    ~StandInFileManager() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        sd_bus_flush_close_unref(bus_);
    }

private:
    static int windows(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                       sd_bus_error*) {
        auto* fm = static_cast<StandInFileManager*>(self);
        sd_bus_message_open_container(reply, 'a', "{sas}");
        for (const auto& [path, uris] : fm->byObjectPath) {
            sd_bus_message_open_container(reply, 'e', "sas");
            sd_bus_message_append(reply, "s", path.c_str());
            appendList(reply, uris);
            sd_bus_message_close_container(reply);
        }
        return sd_bus_message_close_container(reply);
    }
    static int xids(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self, sd_bus_error*) {
        auto* fm = static_cast<StandInFileManager*>(self);
        sd_bus_message_open_container(reply, 'a', "{uas}");
        for (const auto& [id, uris] : fm->byWindow) {
            sd_bus_message_open_container(reply, 'e', "uas");
            sd_bus_message_append(reply, "u", id);
            appendList(reply, uris);
            sd_bus_message_close_container(reply);
        }
        return sd_bus_message_close_container(reply);
    }
    static int all(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self, sd_bus_error*) {
        std::vector<std::string> every;
        for (const auto& [path, uris] : static_cast<StandInFileManager*>(self)->byObjectPath)
            every.insert(every.end(), uris.begin(), uris.end());
        return appendList(reply, every);
    }
    static int appendList(sd_bus_message* m, const std::vector<std::string>& list) {
        sd_bus_message_open_container(m, 'a', "s");
        for (const auto& s : list) sd_bus_message_append(m, "s", s.c_str());
        return sd_bus_message_close_container(m);
    }

    sd_bus* bus_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

TEST_F(FileManagerFinderOnX, AFileManagerOnTheBusSaysWhatItsWindowsShow) {
    std::string why;
    auto bus = common::testing::DBusDaemon::start(&why);
    if (!bus) GTEST_SKIP() << why;
    TempDir home;
    for (const char* f : {"Projects", "Music", "Titled"}) std::filesystem::create_directories(home / f);
    const std::string titled = (home / "Titled").string();
    window({0, 0, 300, 200}, "org.gnome.Nautilus", "Projects", nullptr, 4242,
                                 "/org/gnome/Nautilus/window/1");
    window({0, 300, 300, 200}, "org.gnome.Nautilus", "Trash", nullptr, 4242, "/org/gnome/Nautilus/window/2");
    const auto nemo = window({400, 0, 300, 200}, "Nemo", "Music");
    window({400, 300, 300, 200}, "Thunar", titled + " - Thunar");
    const std::string byPath = "0,0,300,200\t" + (home / "Projects").string() + "\n";
    const std::string byId = "400,0,700,200\t" + (home / "Music").string() + "\n";
    const std::string byTitle = "400,300,700,500\t" + titled + "\n";
    // Front to back: the Thunar window was mapped last.
    struct Case {
        const char* name;
        StandInFileManager::Mode mode;
        std::string listing;
    };
    const Case cases[] = {
        {"it answers", StandInFileManager::Mode::answer, byTitle + byId + byPath},
        {"it answers in the wrong shape", StandInFileManager::Mode::garbage, byTitle},
        {"it never answers", StandInFileManager::Mode::silent, byTitle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandInFileManager fm(bus->address(), c.mode);
        fm.byObjectPath["/org/gnome/Nautilus/window/1"] = {"file://" + (home / "Projects").string()};
        fm.byObjectPath["/org/gnome/Nautilus/window/2"] = {"trash:///"};
        fm.byWindow[static_cast<std::uint32_t>(nemo)] = {"file://" + (home / "Music").string()};
        FileManagerFinder finder(server_->displayName(), nullptr, bus->address());
        auto asked = std::async(std::launch::async, [&] { return finder.windowFolders(std::chrono::seconds(30)); });
        // At most the file manager's own time, never the drop's 30 s.
        ASSERT_EQ(asked.wait_for(FileManagerFinder::fileManagerTimeout + std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(asked.get().output, c.listing);
    }
}

// On sway the windows come from its tree: a file manager's window is known
// by its app id, and the folder it shows by its title, as on X.
TEST(FileManagerFinderOnSway, ListsSwaysWindowsAndTheFoldersFileManagersShow) {
    std::string why;
    auto sway = common::testing::SwayCompositor::start({1200, 600}, &why);
    if (!sway) GTEST_SKIP() << why;
    TempDir home;
    std::filesystem::create_directory(home / "Projects");
    std::filesystem::create_directory(home / "Music");
    const std::string projects = (home / "Projects").string(), music = (home / "Music").string();
    struct Case {
        const char* appID;
        std::string title;
        std::string bundleID;
        std::optional<std::string> folder;
    };
    const std::vector<Case> cases = {
        {"org.gnome.Nautilus", projects, Finder::bundleID, projects},
        {"thunar", music + " - Thunar", Finder::bundleID, music},
        {"org.kde.dolphin", "Music \u2014 Dolphin", Finder::bundleID, std::nullopt},  // a bare name: no folder known
        {"org.example.Editor", projects, "org.example.Editor", std::nullopt},          // not a file manager
    };
    std::vector<std::unique_ptr<testing::WaylandPainter>> windows;
    for (const auto& c : cases) {
        auto w = testing::WaylandPainter::open(sway->waylandDisplay(), {0x202020, 0x404040, 0x606060, 0x808080}, why,
                                               {}, {false, c.appID, c.title});
        ASSERT_TRUE(w) << why;
        windows.push_back(std::move(w));
    }
    // No file manager publishes its folders on this bus.
    FileManagerFinder finder(std::nullopt, nullptr, "unix:path=" + (home / "no-bus").string(), sway->ipcSocket());
    std::vector<Finder::Window> listed;
    ASSERT_TRUE(common::testing::waitFor([&] {
        listed = finder.onScreenWindows();
        return listed.size() == cases.size() &&
               std::all_of(listed.begin(), listed.end(), [](const auto& w) { return w.bounds.width > 100; });
    })) << listed.size();
    // Tiled side by side, in the order they came.
    std::string expected;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].appID);
        EXPECT_EQ(listed[i].bundleID, cases[i].bundleID);
        EXPECT_EQ(listed[i].pid, ::getpid());
        if (i > 0) { EXPECT_GE(listed[i].bounds.minX(), listed[i - 1].bounds.maxX()); }
        const Rect& b = listed[i].bounds;
        if (cases[i].folder) {
            expected += std::to_string(long(b.minX())) + "," + std::to_string(long(b.minY())) + "," +
                        std::to_string(long(b.maxX())) + "," + std::to_string(long(b.maxY())) + "\t" +
                        *cases[i].folder + "\n";
        }
    }
    EXPECT_EQ(finder.windowFolders(std::chrono::seconds(30)).output, expected);

    // A floating window is in front of the tiled ones.
    auto ipc = WlrSwayIpc::open(sway->ipcSocket());
    ASSERT_TRUE(ipc.ok()) << ipc.status().text();
    ASSERT_TRUE((*ipc)->request(WlrSwayIpc::runCommand, "[app_id=\"thunar\"] floating enable, resize set 300 200, move position 0 0"));
    ASSERT_TRUE(common::testing::waitFor([&] {
        listed = finder.onScreenWindows();
        return !listed.empty() && listed[0].bounds == (Rect{0, 0, 300, 200});
    }));
    EXPECT_EQ(listed[0].bundleID, Finder::bundleID);
    EXPECT_EQ(listed.size(), cases.size());
}

}  // namespace
}  // namespace tolvane::platform
