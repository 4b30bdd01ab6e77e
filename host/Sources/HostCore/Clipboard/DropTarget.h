#pragma once
// Which folder of the host receives files from the laptop: the folder of the Finder
// window under a point, the desktop folder when nothing but the desktop lies
// there, the downloads folder in every other case (both as the platform's
// Finder names them, in the person's language). Each is shown by its own
// name. Finder's
// answers come through the platform's Finder and may take up to 30 s, so
// callers ask off the main loop.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Finder.h"
#include "Platform/Geometry.h"

namespace tolvane {

class DropTarget {
public:
    // Where a drop lands.
    struct Place {
        enum class Kind { finder, desktop, downloads };
        Kind kind = Kind::downloads;
        std::filesystem::path folder;  // finder only
        static Place finder(std::filesystem::path folder) { return {Kind::finder, std::move(folder)}; }
        static Place desktop() { return {Kind::desktop, {}}; }
        static Place downloads() { return {Kind::downloads, {}}; }
        bool operator==(const Place&) const = default;
    };

    // What lies under a point.
    struct Hit {
        enum class Kind { desktop, finderWindow, otherWindow };
        Kind kind = Kind::desktop;
        platform::Rect frame;  // finderWindow only
        bool operator==(const Hit&) const = default;
    };

    // A folder and the short name shown for it: its own name.
    struct Folder {
        std::filesystem::path url;
        std::string name;
        bool operator==(const Folder&) const = default;
    };

    struct FinderWindow {
        platform::Rect frame;
        std::filesystem::path folder;
        bool operator==(const FinderWindow&) const = default;
    };

    static constexpr double scriptTimeout = 30;  // seconds

    // The folder for a drop at `point` (global display coordinates). Never
    // fails: every doubt ends in the downloads folder.
    static Folder folder(platform::Finder& finder, platform::Point point);
    static Folder url(platform::Finder& finder, const Place& place);

    static Hit kind(platform::Point point, const std::vector<platform::Finder::Window>& windows,
                    std::optional<platform::Rect> displayBounds, std::int32_t ownPID);
    static std::optional<std::filesystem::path> finderFolder(platform::Finder& finder, platform::Rect frame,
                                                             platform::Point point);
    static std::vector<FinderWindow> parseFinderWindows(const std::string& listing);
};

}  // namespace tolvane
