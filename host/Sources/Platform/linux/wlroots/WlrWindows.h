#pragma once
// sway's windows, front to back: the views of its tree (GET_TREE, over its
// IPC) that show: full-screen ones first, then floating ones from the top
// (the focused one first), then the tiled ones. Their bounds are in the
// layout's coordinates, the process is the view's pid, the program its app
// id (an X program's class under XWayland), the title its name, and the X
// window (XWayland's programs) keys what file managers publish. The tree is
// asked anew at each question, on a connection of its own; a sway that does
// not answer has no windows.

#include <string>

#include "Platform/linux/shared/DesktopWindows.h"

namespace tolvane::platform {

class WlrWindows final : public DesktopWindows {
public:
    // `socket`: sway's IPC socket (SWAYSOCK).
    explicit WlrWindows(std::string socket) : socket_(std::move(socket)) {}

    std::vector<Window> windows() override;

private:
    std::string socket_;
};

}  // namespace tolvane::platform
