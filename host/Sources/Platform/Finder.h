#pragma once
// What a drop of files needs to know of the desktop: what lies under the
// pointer (a file manager's window and the folder it shows, another
// program's window, the bare desktop, or nothing known where the desktop
// shows its windows to no one), the windows on screen, and the person's
// desktop and downloads folders. Asking a file manager which folder its
// window shows may take long or not be answered: the question carries a
// timeout.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Geometry.h"

namespace tolvane::platform {

class Finder {
public:
    // One window on screen.
    struct Window {
        // The desktop's own name for it (an X window, a node of sway's
        // tree); 0 when it has none.
        std::uint64_t id = 0;
        Rect bounds;  // global display coordinates
        // Below 0: the desktop's own (a file manager draws the desktop in
        // one); 0: programs' windows; above: docks, panels and windows kept
        // above the others.
        std::int64_t layer = 0;
        // Its program: the X window's class or the Wayland app id; empty when
        // not known.
        std::string program;
        std::string title;
        std::int32_t pid = 0;      // its process; 0 when not known
        bool fileManager = false;  // a file manager's window, which may show a folder
        bool operator==(const Window&) const = default;
    };

    // What lies under a point.
    struct WindowAt {
        enum class Kind {
            desktop,  // nothing but the desktop (and this program's own windows)
            folder,   // a file manager's window, which shows `folder`
            program,  // another window: a program's, a panel, or a file manager's whose folder is not known
            unknown,  // not known: the desktop shows its windows to no one
        };
        Kind kind = Kind::desktop;
        Window window;                 // folder, program: the window
        std::filesystem::path folder;  // folder: what it shows
        bool operator==(const WindowAt&) const = default;
    };

    virtual ~Finder() = default;

    // The windows on screen, front to back.
    virtual std::vector<Window> onScreenWindows() = 0;
    // What lies under `point` (global display coordinates), by frontAt(): a
    // file manager's window among the programs' (layer 0) is a folder when
    // the file manager says which folder it shows (asked for at most
    // `timeout`) or its title names one, else a program's window.
    virtual WindowAt windowAt(Point point, std::chrono::duration<double> timeout) = 0;
    // The current user's desktop folder (what the bare desktop shows) and
    // downloads folder, as the desktop names them now (their names may be
    // in the person's language; they may be missing).
    virtual std::filesystem::path desktopFolder() = 0;
    virtual std::filesystem::path downloadsFolder() = 0;

    // The window of `windows` (front to back) under `point`: the first that
    // holds it, passing over those of process `ownPID`; none when that is one
    // of the desktop's own (below 0) or no window holds the point.
    static std::optional<std::size_t> frontAt(const std::vector<Window>& windows, Point point, std::int32_t ownPID);
};

}  // namespace tolvane::platform
