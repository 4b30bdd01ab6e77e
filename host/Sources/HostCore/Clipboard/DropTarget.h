#pragma once
// Which folder of the host receives files from the laptop: the folder of the
// file manager's window under a point, the desktop folder when nothing but
// the desktop lies there, the downloads folder in every other case (both as
// the platform's Finder names them, in the person's language). Each is shown
// by its own name. The platform's Finder asks the file manager which folder
// its window shows, which may take up to 30 s, so callers ask off the main
// loop.

#include <filesystem>
#include <string>

#include "Platform/Finder.h"
#include "Platform/Geometry.h"

namespace tolvane {

class DropTarget {
public:
    // Where a drop lands.
    struct Place {
        enum class Kind { finder, desktop, downloads };
        Kind kind = Kind::downloads;
        std::filesystem::path folder;  // finder only: the folder a file manager's window shows
        static Place finder(std::filesystem::path folder) { return {Kind::finder, std::move(folder)}; }
        static Place desktop() { return {Kind::desktop, {}}; }
        static Place downloads() { return {Kind::downloads, {}}; }
        bool operator==(const Place&) const = default;
    };

    // A folder and the short name shown for it: its own name.
    struct Folder {
        std::filesystem::path url;
        std::string name;
        bool operator==(const Folder&) const = default;
    };

    // How long the file manager may take to say which folder its window shows.
    static constexpr double answerTimeout = 30;  // seconds

    // The folder for a drop at `point` (global display coordinates). Never
    // fails: every doubt ends in the downloads folder.
    static Folder folder(platform::Finder& finder, platform::Point point);
    static Folder url(platform::Finder& finder, const Place& place);
    // Where a drop on what lies under the point lands.
    static Place place(const platform::Finder::WindowAt& at);
};

}  // namespace tolvane
