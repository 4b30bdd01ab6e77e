// The platform's finder over the X display's windows (as the composition
// makes it) and a file manager on a private session bus: the window under a
// point, the folder a file manager's window shows, and a file manager that
// answers in the wrong shape or not at all.

#include "Platform/linux/FileManagerFinder.h"

// gtest before Xlib: Xlib defines None, Bool and Status as macros.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "Platform/linux/compose/DesktopFallbacks.h"
#include "Platform/linux/testing/X11ProgramWindows.h"
#include "common/testing/DBusDaemon.h"
#include "common/testing/TempDir.h"

namespace tolvane::platform {
namespace {

using common::testing::TempDir;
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

using FinderOnX = testing::X11ProgramWindows;

TEST_F(FinderOnX, AFileManagerOnTheBusSaysWhatItsWindowsShow) {
    using Kind = Finder::WindowAt::Kind;
    std::string why;
    auto bus = common::testing::DBusDaemon::start(&why);
    if (!bus) GTEST_SKIP() << why;
    TempDir home;
    for (const char* f : {"Projects", "Music", "Titled"}) std::filesystem::create_directories(home / f);
    const std::string titled = (home / "Titled").string();
    window({0, 0, 1000, 700}, "desktop_window", "Desktop", "_NET_WM_WINDOW_TYPE_DESKTOP");
    window({0, 0, 300, 200}, "org.gnome.Nautilus", "Projects", nullptr, 4242, "/org/gnome/Nautilus/window/1");
    window({0, 300, 300, 200}, "org.gnome.Nautilus", "Trash", nullptr, 4242, "/org/gnome/Nautilus/window/2");
    const auto nemo = window({400, 0, 300, 200}, "Nemo", "Music");
    window({400, 300, 300, 200}, "Thunar", titled + " - Thunar");
    window({800, 0, 100, 100}, "gedit", titled);
    const Point onProjects{10, 10}, onTrash{10, 310}, onMusic{410, 10}, onTitled{410, 310}, onEditor{810, 10},
        onDesktop{810, 310};
    struct Case {
        const char* name;
        StandInFileManager::Mode mode;
        std::optional<std::filesystem::path> projects, music;
    };
    const Case cases[] = {
        {"it answers", StandInFileManager::Mode::answer, home / "Projects", home / "Music"},
        {"it answers in the wrong shape", StandInFileManager::Mode::garbage, std::nullopt, std::nullopt},
        {"it never answers", StandInFileManager::Mode::silent, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandInFileManager fm(bus->address(), c.mode);
        fm.byObjectPath["/org/gnome/Nautilus/window/1"] = {"file://" + (home / "Projects").string()};
        fm.byObjectPath["/org/gnome/Nautilus/window/2"] = {"trash:///"};
        fm.byWindow[static_cast<std::uint32_t>(nemo)] = {"file://" + (home / "Music").string()};
        FileManagerFinder finder(displayWindows(server_->displayName(), false), bus->address());
        const auto at = [&](Point point) {
            auto asked = std::async(std::launch::async, [&] { return finder.windowAt(point, std::chrono::seconds(30)); });
            // At most the file manager's own time, never the drop's 30 s.
            EXPECT_EQ(asked.wait_for(FileManagerFinder::fileManagerTimeout + std::chrono::seconds(5)),
                      std::future_status::ready);
            return asked.get();
        };
        const auto folder = [](const Finder::WindowAt& a) -> std::optional<std::filesystem::path> {
            if (a.kind != Kind::folder) return std::nullopt;
            return a.folder;
        };
        const auto projects = at(onProjects);
        EXPECT_EQ(folder(projects), c.projects);
        EXPECT_EQ(projects.window.program, "org.gnome.Nautilus");
        EXPECT_EQ(projects.window.title, "Projects");
        EXPECT_EQ(projects.window.pid, 4242);
        EXPECT_EQ(folder(at(onMusic)), c.music);
        if (c.mode == StandInFileManager::Mode::silent) continue;  // each question waits out the file manager
        EXPECT_EQ(folder(at(onTitled)), std::filesystem::path(titled));  // its title says, whatever the bus does
        const auto trash = at(onTrash);  // a location that is no folder
        EXPECT_EQ(trash.kind, Kind::program);
        EXPECT_TRUE(trash.window.fileManager);
        const auto editor = at(onEditor);  // a title naming a folder, but no file manager's
        EXPECT_EQ(editor.kind, Kind::program);
        EXPECT_EQ(editor.window.program, "gedit");
        EXPECT_EQ(at(onDesktop).kind, Kind::desktop);
    }
}

// On a Wayland desktop that tells its windows to no one, XWayland's windows
// are seen, and nothing is known of what lies elsewhere: no drop lands on the
// desktop folder there.
TEST_F(FinderOnX, BesideXWaylandsWindowsNothingIsKnown) {
    using Kind = Finder::WindowAt::Kind;
    window({0, 0, 300, 200}, "gedit", "notes.txt");
    FileManagerFinder finder(displayWindows(server_->displayName(), true));
    EXPECT_EQ(finder.windowAt({10, 10}, std::chrono::seconds(1)).kind, Kind::program);
    EXPECT_EQ(finder.windowAt({500, 500}, std::chrono::seconds(1)).kind, Kind::unknown);
    EXPECT_EQ(finder.onScreenWindows().size(), 1u);
    FileManagerFinder noX(displayWindows(std::nullopt, true));
    EXPECT_EQ(noX.windowAt({10, 10}, std::chrono::seconds(1)).kind, Kind::unknown);
}

}  // namespace
}  // namespace tolvane::platform
