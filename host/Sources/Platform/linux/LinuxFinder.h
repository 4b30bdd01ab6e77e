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
// A file manager's window says which folder it shows when its title is that
// folder's absolute path, alone or before " - " or " \u2014 " and the
// manager's name (Thunar, PCManFM and Dolphin can be set to show the full
// path; others show a bare name, which is not enough): those windows are
// listed by windowFolders(). A paste lands in the folder of the active
// window when that is such a window, else in the Desktop folder, else
// Downloads, else the home folder, whichever exists first.
//
// Without an X display the window list is empty (every point is the desktop).

#include <memory>
#include <optional>
#include <string>

#include "Platform/DisplayConfiguration.h"
#include "Platform/Finder.h"

namespace tolvane::platform {

class LinuxFinder final : public Finder {
public:
    // `display`: the X display to look at (none: no windows); `displays`:
    // the displays' bounds.
    explicit LinuxFinder(std::optional<std::string> display = std::nullopt,
                         std::shared_ptr<DisplayConfiguration> displays = nullptr)
        : display_(std::move(display)), displays_(std::move(displays)) {}

    std::vector<Window> onScreenWindows() override;
    std::optional<Rect> displayBounds(Point point) override;
    std::filesystem::path homeFolder() override;
    Answer insertionLocation(std::chrono::duration<double> timeout) override;
    Answer windowFolders(std::chrono::duration<double> timeout) override;

    // Whether WM_CLASS `windowClass` (instance or class) is a file manager.
    static bool isFileManager(const std::string& windowClass);
    // The folder a file manager's window title names, when it is an
    // existing folder's absolute path.
    static std::optional<std::filesystem::path> folderOfTitle(const std::string& title);

private:
    std::optional<std::string> display_;
    std::shared_ptr<DisplayConfiguration> displays_;
};

}  // namespace tolvane::platform
