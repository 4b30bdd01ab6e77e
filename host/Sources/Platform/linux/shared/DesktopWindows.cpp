/*
 * Turns a point on the desktop into what lies there by running the front-to-back window list
 * through Finder::frontAt, and tells by name whether a program is a file manager.
 */
#include "Platform/linux/shared/DesktopWindows.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace tolvane::platform {

DesktopWindows::At DesktopWindows::windowAt(Point point) {
    return frontOf(windows(), point);
}

DesktopWindows::At DesktopWindows::frontOf(std::vector<Window> listed, Point point) {
    std::vector<Finder::Window> records;
    records.reserve(listed.size());
    for (const auto& w : listed) records.push_back(w.window);
    // The records keep the order of `listed`, so the index found here also picks the full entry,
    // with its objectPath and xWindow.
    const auto at = Finder::frontAt(records, point, ::getpid());
    if (!at) return {};
    return {At::Kind::window, std::move(listed[*at])};
}

bool isFileManager(const std::string& program) {
    // X window classes, and the app ids the same programs have on Wayland.
    static const char* const managers[] = {"nautilus", "org.gnome.nautilus", "nemo",       "caja",
                                           "thunar",   "org.xfce.thunar",    "pcmanfm",    "pcmanfm-qt",
                                           "dolphin",  "org.kde.dolphin",    "spacefm"};
    std::string lower = program;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Whole names are compared: "Nautilus" matches once lowered, "nautilus-desktop" does not.
    return std::any_of(std::begin(managers), std::end(managers), [&](const char* m) { return lower == m; });
}

}  // namespace tolvane::platform
