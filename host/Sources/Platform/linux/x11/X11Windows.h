#pragma once
// The X display's windows, front to back: the window manager's stacking list
// (_NET_CLIENT_LIST_STACKING), or the root's mapped children where no window
// manager runs, with their bounds on the root window. Layers: desktop
// windows (_NET_WM_WINDOW_TYPE_DESKTOP, as file managers draw the desktop)
// are below 0, docks, panels and keep-above windows above it, the rest 0.
// The process is _NET_WM_PID, the program the WM_CLASS class, the title
// _NET_WM_NAME (else WM_NAME); a file manager's window (its class or
// instance, isFileManager) carries its _GTK_WINDOW_OBJECT_PATH. The display
// is read anew at each question, on a connection of its own; a display that
// cannot be reached has no windows.

#include <string>

#include "Platform/linux/shared/DesktopWindows.h"

namespace tolvane::platform {

class X11Windows final : public DesktopWindows {
public:
    explicit X11Windows(std::string display) : display_(std::move(display)) {}

    std::vector<Window> windows() override;

private:
    std::string display_;
};

}  // namespace tolvane::platform
