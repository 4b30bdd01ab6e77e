#pragma once
// The windows a desktop shows, as its family tells them: the seam through
// which each family gives the file-manager finder (FileManagerFinder.h) what
// lies under the pointer. A family that can list its windows (the X
// display's stacking list, sway's tree) answers windows(), and the window
// under a point follows from the list (Finder::frontAt). A family whose
// compositor tells only which window lies under a point (a script or an
// extension of the compositor's own, asked over the session bus) answers
// windowAt() itself, and windows() with what it can tell; it bounds its own
// wait (a drop asks on a thread of its own, but waits for the answer).
//
// The family sets its DesktopWindows in its record (DesktopFamily.h); one
// that sets none shows only the X display's windows (XWayland's on a
// Wayland desktop), and what lies elsewhere is not known.

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Finder.h"

namespace tolvane::platform {

class DesktopWindows {
public:
    // One window, and what the folders a file manager publishes are keyed by.
    struct Window {
        Finder::Window window;
        // GTK's object path of the window (_GTK_WINDOW_OBJECT_PATH), which
        // keys FileManager1's OpenWindowsWithLocations; empty when none.
        std::string objectPath;
        // The X window (an X program's, XWayland's on a Wayland desktop),
        // which keys XUbuntuOpenLocationsXids; 0 when none.
        std::uint32_t xWindow = 0;
        bool operator==(const Window&) const = default;
    };

    // What lies under a point.
    struct At {
        enum class Kind {
            desktop,  // nothing but the desktop and this program's own windows
            window,   // `window`
            unknown,  // what lies there is not known
        };
        Kind kind = Kind::desktop;
        Window window;
    };

    virtual ~DesktopWindows() = default;

    // The windows on screen, front to back; empty when none can be seen.
    virtual std::vector<Window> windows() = 0;
    // What lies under `point` (global display coordinates), this process's
    // own windows passed over. By default the window of windows() that
    // Finder::frontAt finds there, else the desktop.
    virtual At windowAt(Point point);

    // The window of `listed` (front to back) that Finder::frontAt finds at
    // `point`, else the desktop.
    static At frontOf(std::vector<Window> listed, Point point);
};

// Whether a window's program (its X class or instance, its Wayland app id)
// is a file manager: Nautilus, Nemo, Caja, Thunar, PCManFM, Dolphin, SpaceFM.
bool isFileManager(const std::string& program);

}  // namespace tolvane::platform
