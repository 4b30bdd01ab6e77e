#pragma once
// Finder on Linux: there is no file manager to ask and no window server
// that lists other applications' windows to us, so the window list is empty
// (every point is the desktop) and Finder's windows show nothing. A paste
// lands in the user's Downloads folder, or the Desktop, or the home folder,
// whichever exists first.

#include "Platform/Finder.h"

namespace tolvane::platform {

class LinuxFinder final : public Finder {
public:
    std::vector<Window> onScreenWindows() override { return {}; }
    std::optional<Rect> displayBounds(Point) override { return std::nullopt; }
    std::filesystem::path homeFolder() override;
    Answer insertionLocation(std::chrono::duration<double> timeout) override;
    Answer windowFolders(std::chrono::duration<double> timeout) override;
};

}  // namespace tolvane::platform
