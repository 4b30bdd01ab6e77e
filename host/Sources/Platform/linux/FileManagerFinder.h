#pragma once
// Finder on Linux, over the X display the host streams.
//
// Windows: the window manager's stacking list (_NET_CLIENT_LIST_STACKING),
// or the root's mapped children where no window manager runs, front to back,
// with their bounds on the root window. Layers: desktop windows
// (_NET_WM_WINDOW_TYPE_DESKTOP, as file managers draw the desktop) are below
// 0, docks, panels and keep-above windows above it, the rest 0. The owner is
// _NET_WM_PID; the bundle identifier is the window's WM_CLASS class, and
// Finder's for the windows of a known file manager (Nautilus, Nemo, Caja,
// Thunar, PCManFM, Dolphin, SpaceFM).
//
// The folder a file manager's window shows is learnt, in this order:
// 1. from the file manager itself, where it publishes its windows' folders on
//    the session bus (org.freedesktop.FileManager1's OpenWindowsWithLocations,
//    keyed by the window's _GTK_WINDOW_OBJECT_PATH, as Nautilus does; or
//    XUbuntuOpenLocationsXids, keyed by the X window); asked once per drop,
//    without starting a file manager, waiting at most `fileManagerTimeout`;
//    an answer of another shape counts as none;
// 2. from its title, when that is the folder's absolute path, alone or before
//    " - " or " \u2014 " and the manager's name (Thunar, PCManFM and Dolphin
//    can be set to show the full path);
// 3. else it is not known (the drop then goes to the downloads folder).
// Those windows are listed by windowFolders().
//
// On sway (and compositors that speak its IPC) the windows are those of
// sway's tree (GET_TREE) that show: full-screen ones first, then floating
// ones from the top (the focused one first), then the tiled ones; their
// bounds in the layout's coordinates, the owner its pid, the bundle
// identifier the app id (an X program's class under XWayland), and the same
// file-manager rules (Nautilus, for one, is "org.gnome.Nautilus"). The title
// is the window's; the folders on the session bus are matched by X window
// only (XWayland programs): Wayland has no window object path to key them.
// GNOME's Wayland session (and other compositors but sway) says nothing of
// its windows to other programs: there the list ends, behind XWayland's
// windows, with one window of no application over the whole desktop, so
// that a drop anywhere else goes to the downloads folder, never to the
// desktop folder.
//
// Without an X display or sway the window list is empty (every point is the desktop).
//
// The desktop and downloads folders are the XDG user directories
// (UserDirs.h), read anew at each question.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Platform/DisplayConfiguration.h"
#include "Platform/Finder.h"

struct sd_bus_message;

namespace tolvane::platform {

class FileManagerFinder final : public Finder {
public:
    // How long the file manager may take to say which folders it shows.
    static constexpr std::chrono::milliseconds fileManagerTimeout{2000};

    // `display`: the X display to look at (none: no windows); `displays`:
    // the displays' bounds; `sessionBus`: the bus address where file managers
    // publish their folders (none: the user's session bus); `swaySocket`:
    // sway's IPC socket, whose windows are listed instead of the X display's;
    // `windowsHidden`: a Wayland desktop whose windows cannot be listed.
    explicit FileManagerFinder(std::optional<std::string> display = std::nullopt,
                         std::shared_ptr<DisplayConfiguration> displays = nullptr,
                         std::optional<std::string> sessionBus = std::nullopt,
                         std::optional<std::string> swaySocket = std::nullopt, bool windowsHidden = false)
        : display_(std::move(display)),
          displays_(std::move(displays)),
          sessionBus_(std::move(sessionBus)),
          swaySocket_(std::move(swaySocket)),
          windowsHidden_(windowsHidden) {}

    std::vector<Window> onScreenWindows() override;
    std::optional<Rect> displayBounds(Point point) override;
    std::filesystem::path desktopFolder() override;
    std::filesystem::path downloadsFolder() override;
    Answer windowFolders(std::chrono::duration<double> timeout) override;

    // Whether WM_CLASS `windowClass` (instance or class) is a file manager.
    static bool isFileManager(const std::string& windowClass);
    // The folder a file manager's window title names, when it is an
    // existing folder's absolute path.
    static std::optional<std::filesystem::path> folderOfTitle(const std::string& title);

    // The folders file managers say their windows show.
    struct OpenLocations {
        std::map<std::string, std::filesystem::path> byObjectPath;
        std::map<std::uint32_t, std::filesystem::path> byWindow;
    };
    // What is known of one file manager's window.
    struct WindowFacts {
        std::string title;
        std::string objectPath;  // empty when it has none
        std::uint32_t id = 0;    // the X window
    };
    // The folder the window shows, by the rules above; none when unknown.
    static std::optional<std::filesystem::path> folderOfWindow(const WindowFacts& window,
                                                               const OpenLocations& locations);
    // Asks the session bus's file manager; nothing known when none answers in time.
    OpenLocations openLocations(std::chrono::milliseconds timeout);
    // The locations of the file manager's reply to Properties.GetAll (an
    // a{sv}); what does not read as expected is passed over.
    static OpenLocations readOpenLocations(sd_bus_message* reply);

private:
    std::optional<std::string> display_;
    std::shared_ptr<DisplayConfiguration> displays_;
    std::optional<std::string> sessionBus_;
    std::optional<std::string> swaySocket_;
    bool windowsHidden_ = false;
};

}  // namespace tolvane::platform
