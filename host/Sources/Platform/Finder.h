#pragma once
// What a drop of files needs to know of the desktop: the on-screen windows
// front to back, the display under a point, the person's desktop and
// downloads folders, and the file manager's own answer (the folder each of
// its windows shows). A file manager that is asked may take long or not
// answer; the question carries a timeout.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Geometry.h"

namespace tolvane::platform {

class Finder {
public:
    // The file manager's bundle identifier.
    static constexpr const char* bundleID = "com.apple.finder";
    static constexpr const char* dockBundleID = "com.apple.dock";

    // One on-screen window.
    struct Window {
        Rect bounds;                          // global display coordinates
        std::int64_t layer = 0;               // 0: normal application windows
        double alpha = 1;                     // opacity
        std::optional<std::string> bundleID;  // of the owning application
        std::int32_t pid = 0;                 // the owning process
        bool operator==(const Window&) const = default;
    };

    // What the file manager answered.
    struct Answer {
        enum class Outcome { answered, failed, timedOut, notStarted };
        Outcome outcome = Outcome::notStarted;
        std::string output;  // answered: its text, untrimmed
        std::string error;   // failed: what it said
    };

    virtual ~Finder() = default;

    // The on-screen windows, front to back.
    virtual std::vector<Window> onScreenWindows() = 0;
    // The bounds of the first display containing `point`.
    virtual std::optional<Rect> displayBounds(Point point) = 0;
    // The current user's desktop folder (what the bare desktop shows) and
    // downloads folder, as the desktop names them now (their names may be
    // in the person's language; they may be missing).
    virtual std::filesystem::path desktopFolder() = 0;
    virtual std::filesystem::path downloadsFolder() = 0;

    // The file manager's windows that show a folder, one line each ended by
    // a linefeed: "left,top,right,bottom", a tab, the folder's path.
    virtual Answer windowFolders(std::chrono::duration<double> timeout) = 0;
};

}  // namespace tolvane::platform
