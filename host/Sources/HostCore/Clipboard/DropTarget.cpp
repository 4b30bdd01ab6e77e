/*
 * Turns a point on the screen into the folder that takes a drop. The window found there is reduced
 * to a place, and the place is then resolved to a path and a name to show.
 */
#include "HostCore/Clipboard/DropTarget.h"

#include <chrono>

namespace tolvane {

namespace fs = std::filesystem;
using platform::Finder;

DropTarget::Folder DropTarget::folder(Finder& finder, platform::Point point) {
    return url(finder, place(finder.windowAt(point, std::chrono::duration<double>(answerTimeout))));
}

DropTarget::Place DropTarget::place(const Finder::WindowAt& at) {
    switch (at.kind) {
        case Finder::WindowAt::Kind::desktop:
            return Place::desktop();
        case Finder::WindowAt::Kind::folder:
            if (!at.folder.empty()) return Place::finder(at.folder);
            break;
        case Finder::WindowAt::Kind::program:
        case Finder::WindowAt::Kind::unknown:
            break;
    }
    return Place::downloads();
}

DropTarget::Folder DropTarget::url(Finder& finder, const Place& place) {
    fs::path folder = place.folder;
    switch (place.kind) {
        case Place::Kind::desktop:
            folder = finder.desktopFolder();
            break;
        case Place::Kind::downloads:
            folder = finder.downloadsFolder();
            break;
        case Place::Kind::finder:
            break;
    }
    std::string name = folder.filename().string();
    // A path with a closing slash has an empty last part: "/home/ana/Docs/" gets "Docs" from its
    // parent path.
    if (name.empty()) name = folder.has_parent_path() ? folder.parent_path().filename().string() : "";
    // The root "/" has no name on either try, so it is shown whole.
    if (name.empty()) name = folder.string();
    return {folder, name};
}

}  // namespace tolvane
