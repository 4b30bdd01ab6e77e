/*
 * Finds the folder shown by the window under a point. windowAt() asks the desktop for the window,
 * and for a file manager's window at layer 0 it calls openLocations(), which reads one D-Bus reply
 * into two maps, by object path and by X window, along with the publisher's process id.
 * folderOfWindow() then tries the maps, the process id and at last the window title. A bus that
 * does not answer leaves the maps empty, so the title decides, and without a folder the window
 * counts as a plain program's.
 */
#include "Platform/linux/FileManagerFinder.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <type_traits>

#include "Platform/Pasteboard.h"
#include "Platform/linux/UserDirs.h"
#include "Platform/linux/shared/SdBus.h"
#include "common/Log.h"

namespace tolvane::platform {

namespace {

constexpr const char* kFilesCategory = "files";
constexpr const char* kFileManager = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";

// The folder of a location a file manager published: a file: URI of an
// existing folder on this machine.
std::optional<std::filesystem::path> folderOfLocation(const std::string& uri) {
    const auto paths = Pasteboard::parseURIList(uri);
    if (paths.size() != 1) return std::nullopt;
    std::error_code ec;
    // With the error_code overload, a path that cannot be examined counts as no folder instead of
    // throwing.
    if (!std::filesystem::is_directory(paths[0], ec)) return std::nullopt;
    return paths[0];
}

// The first location of an "as" that names a folder; the array is read whole.
std::optional<std::filesystem::path> readLocations(sd_bus_message* m) {
    if (sd_bus_message_enter_container(m, 'a', "s") <= 0) return std::nullopt;
    std::optional<std::filesystem::path> first;
    const char* uri = nullptr;
    // Reading goes on after the first folder is found because sd-bus refuses to leave a container
    // that still has unread elements.
    while (sd_bus_message_read(m, "s", &uri) > 0) {
        if (!first && uri) first = folderOfLocation(uri);
    }
    sd_bus_message_exit_container(m);
    return first;
}

// One property's value (the variant the reply holds), when it is a{sas} or
// a{uas}; anything else is passed over.
template <class Key>
void readWindowMap(sd_bus_message* m, const char* signature, char keyType, std::map<Key, std::filesystem::path>& out) {
    // Entering fails when the variant holds another type, and the read position stays before it,
    // so the skip moves past the whole value and the caller can go on with the next property.
    if (sd_bus_message_enter_container(m, 'v', signature) <= 0) {
        sd_bus_message_skip(m, "v");
        return;
    }
    // For keyType 's' the entry is "sas": the array is entered as "{sas}" and each dictionary
    // entry as "sas", a string key followed by its array of strings.
    const std::string entry = std::string(1, keyType) + "as";
    if (sd_bus_message_enter_container(m, 'a', ("{" + entry + "}").c_str()) > 0) {
        while (sd_bus_message_enter_container(m, 'e', entry.c_str()) > 0) {
            Key key{};
            int r;
            if constexpr (std::is_same_v<Key, std::string>) {
                const char* k = nullptr;
                r = sd_bus_message_read(m, "s", &k);
                if (r > 0 && k) key = k;
            } else {
                std::uint32_t k = 0;
                r = sd_bus_message_read(m, "u", &k);
                key = k;
            }
            auto folder = r > 0 ? readLocations(m) : std::nullopt;
            // A window without a usable folder gets no entry, so a lookup misses and later rules
            // apply; emplace keeps the first folder if a key comes twice.
            if (folder) out.emplace(key, std::move(*folder));
            sd_bus_message_exit_container(m);
        }
        sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
}

}  // namespace

std::optional<std::filesystem::path> FileManagerFinder::folderOfTitle(const std::string& title) {
    if (!title.starts_with("/")) return std::nullopt;
    std::vector<std::string> candidates = {title};
    for (const std::string separator : {" - ", " \xE2\x80\x94 "}) {
        // Each separator found adds the text before it: "/x/a - b - Thunar" gives "/x/a" and "/x/a
        // - b" after the full title. The full title is tried first, so a folder whose own name
        // contains " - " is found when the title is just its path.
        for (auto at = title.find(separator); at != std::string::npos; at = title.find(separator, at + 1))
            candidates.push_back(title.substr(0, at));
    }
    for (const auto& c : candidates) {
        std::error_code ec;
        if (std::filesystem::is_directory(c, ec)) return std::filesystem::path(c);
    }
    return std::nullopt;
}

std::vector<Finder::Window> FileManagerFinder::onScreenWindows() {
    std::vector<Window> out;
    if (windows_) {
        for (auto& w : windows_->windows()) out.push_back(std::move(w.window));
    }
    return out;
}

Finder::WindowAt FileManagerFinder::windowAt(Point point, std::chrono::duration<double> timeout) {
    // A default WindowAt is the desktop kind, so having no window source gives the same answer as
    // pointing at the bare desktop.
    if (!windows_) return {};
    const auto at = windows_->windowAt(point);
    switch (at.kind) {
        case DesktopWindows::At::Kind::desktop:
            return {};
        case DesktopWindows::At::Kind::unknown:
            return {WindowAt::Kind::unknown, {}, {}};
        case DesktopWindows::At::Kind::window:
            break;
    }
    const Window& window = at.window.window;
    // A file manager's window on another layer is reported as a program without asking the bus or
    // looking at its title.
    if (window.fileManager && window.layer == 0) {
        // The caller's timeout can shorten the wait but not lengthen it: 30 s becomes 2000 ms,
        // while 500 ms stays 500 ms.
        const auto wait = std::min(fileManagerTimeout, std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
        if (auto folder = folderOfWindow(at.window, openLocations(wait)))
            return {WindowAt::Kind::folder, window, std::move(*folder)};
    }
    return {WindowAt::Kind::program, window, {}};
}

std::filesystem::path FileManagerFinder::desktopFolder() { return userDirs().desktop; }

std::filesystem::path FileManagerFinder::downloadsFolder() { return userDirs().downloads; }

FileManagerFinder::OpenLocations FileManagerFinder::readOpenLocations(sd_bus_message* reply) {
    OpenLocations out;
    if (sd_bus_message_enter_container(reply, 'a', "{sv}") > 0) {
        while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
            const char* name = nullptr;
            if (sd_bus_message_read(reply, "s", &name) > 0 && name &&
                std::strcmp(name, "OpenWindowsWithLocations") == 0) {
                readWindowMap(reply, "a{sas}", 's', out.byObjectPath);
            } else if (name && std::strcmp(name, "XUbuntuOpenLocationsXids") == 0) {
                readWindowMap(reply, "a{uas}", 'u', out.byWindow);
            } else {
                // Each entry's value must be consumed even when its name is of no interest, or the
                // entry could not be left and the loop would not reach the next one.
                sd_bus_message_skip(reply, "v");
            }
            sd_bus_message_exit_container(reply);
        }
        sd_bus_message_exit_container(reply);
    }
    return out;
}

FileManagerFinder::OpenLocations FileManagerFinder::openLocations(std::chrono::milliseconds timeout) {
    OpenLocations out;
    auto bus = sdbus::open(sdbus::Which::session, sessionBus_);
    if (!bus.ok()) return out;
    const auto asked = sdbus::call(
        bus->get(), kFileManager, kFileManagerPath, "org.freedesktop.DBus.Properties", "GetAll", timeout,
        [](sd_bus_message* m) {
            // Only a file manager that runs answers: none is started for this.
            const int r = sd_bus_message_set_auto_start(m, 0);
            return r < 0 ? r : sd_bus_message_append(m, "s", kFileManager);
        },
        [&](sd_bus_message* reply) {
            out = readOpenLocations(reply);
            return 0;
        });
    if (!asked.ok()) {
        // Only a timeout is logged. Other failures, such as nobody owning the name because no file
        // manager runs, return the empty result quietly.
        if (asked.errorName == SD_BUS_ERROR_NO_REPLY || asked.r == -ETIMEDOUT) {
            Log::warn(kFilesCategory, "the file manager didn't say which folders it shows within " +
                                          std::to_string(timeout.count()) + " ms");
        }
        return out;
    }
    // The bus itself is asked which process owns the name. If that fails, pid stays 0 and the
    // folders already read are still returned; folderOfWindow() then cannot match by process.
    std::uint32_t pid = 0;
    const auto whose = sdbus::call(
        bus->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", {}, [](sd_bus_message* m) { return sd_bus_message_append(m, "s", kFileManager); },
        [&](sd_bus_message* reply) { return sd_bus_message_read(reply, "u", &pid); });
    if (whose.ok()) out.pid = static_cast<std::int32_t>(pid);
    return out;
}

std::optional<std::filesystem::path> FileManagerFinder::folderOfWindow(const DesktopWindows::Window& window,
                                                                       const OpenLocations& locations) {
    // A key that is set but not found does not end the search: an object path that misses still
    // lets the X window be tried, and after that the title.
    if (!window.objectPath.empty()) {
        if (auto it = locations.byObjectPath.find(window.objectPath); it != locations.byObjectPath.end())
            return it->second;
    }
    if (window.xWindow != 0) {
        if (auto it = locations.byWindow.find(window.xWindow); it != locations.byWindow.end()) return it->second;
    }
    // The process match is only for windows with neither key. A window with a key the file manager
    // did not list is a different window from those it published, so it must not be given their
    // folder. The check against 0 keeps two unknown process ids from matching each other.
    if (window.objectPath.empty() && window.xWindow == 0 && window.window.pid != 0 &&
        window.window.pid == locations.pid) {
        // The folder is taken only when one window is published across both maps. With two, the
        // process id cannot tell which one is meant, so the title is left to decide.
        if (locations.byObjectPath.size() == 1 && locations.byWindow.empty()) return locations.byObjectPath.begin()->second;
        if (locations.byWindow.size() == 1 && locations.byObjectPath.empty()) return locations.byWindow.begin()->second;
    }
    return folderOfTitle(window.window.title);
}

}  // namespace tolvane::platform
