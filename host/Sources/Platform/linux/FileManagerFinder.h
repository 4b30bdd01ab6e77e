#pragma once
// The platform's Finder on Linux: the one finder, made by the composition
// over the chosen family's windows (DesktopWindows.h), which answers what
// lies under a point and asks the file manager which folder its window
// there shows.
//
// The folder a file manager's window shows is learnt, in this order:
// 1. from the file manager itself, where it publishes its windows' folders on
//    the session bus (org.freedesktop.FileManager1's OpenWindowsWithLocations,
//    keyed by the window's GTK object path, as Nautilus does; or
//    XUbuntuOpenLocationsXids, keyed by the X window); asked once per drop on
//    a file manager's window, without starting a file manager, waiting at
//    most `fileManagerTimeout`; an answer of another shape counts as none.
//    A window the desktop knows by neither key (a Wayland window on KDE,
//    whose compositor knows no GTK object path) is the one window the file
//    manager publishes when it publishes one and the window is of its
//    process;
// 2. from its title, when that is the folder's absolute path, alone or before
//    " - " or " \u2014 " and the manager's name (Thunar, PCManFM and Dolphin
//    can be set to show the full path);
// 3. else it is not known: the window is a program's, and the drop goes to
//    the downloads folder.
//
// Without windows (no X display, no desktop that tells its windows) every
// point is the desktop. The desktop and downloads folders are the XDG user
// directories (UserDirs.h), read anew at each question.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Finder.h"
#include "Platform/linux/shared/DesktopWindows.h"

struct sd_bus_message;

namespace tolvane::platform {

class FileManagerFinder final : public Finder {
public:
    // How long the file manager may take to say which folders it shows.
    static constexpr std::chrono::milliseconds fileManagerTimeout{2000};

    // `windows`: the desktop's (none: no windows); `sessionBus`: the bus
    // address where file managers publish their folders (none: the user's
    // session bus).
    explicit FileManagerFinder(std::shared_ptr<DesktopWindows> windows = nullptr,
                               std::optional<std::string> sessionBus = std::nullopt)
        : windows_(std::move(windows)), sessionBus_(std::move(sessionBus)) {}

    std::vector<Window> onScreenWindows() override;
    WindowAt windowAt(Point point, std::chrono::duration<double> timeout) override;
    std::filesystem::path desktopFolder() override;
    std::filesystem::path downloadsFolder() override;

    // The folder a file manager's window title names, when it is an
    // existing folder's absolute path.
    static std::optional<std::filesystem::path> folderOfTitle(const std::string& title);

    // The folders file managers say their windows show.
    struct OpenLocations {
        std::map<std::string, std::filesystem::path> byObjectPath;
        std::map<std::uint32_t, std::filesystem::path> byWindow;
        // The process that publishes them; 0 when not known.
        std::int32_t pid = 0;
    };
    // The folder the window shows, by the rules above; none when unknown.
    static std::optional<std::filesystem::path> folderOfWindow(const DesktopWindows::Window& window,
                                                               const OpenLocations& locations);
    // Asks the session bus's file manager; nothing known when none answers in time.
    OpenLocations openLocations(std::chrono::milliseconds timeout);
    // The locations of the file manager's reply to Properties.GetAll (an
    // a{sv}); what does not read as expected is passed over.
    static OpenLocations readOpenLocations(sd_bus_message* reply);

private:
    std::shared_ptr<DesktopWindows> windows_;
    std::optional<std::string> sessionBus_;
};

}  // namespace tolvane::platform
