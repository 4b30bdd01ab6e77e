#include "Platform/linux/FileManagerFinder.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status  // Xlib's macro would rename common::Status; the same type, by name:
typedef int Status;
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>
#include <type_traits>

#include "Platform/Pasteboard.h"
#include "Platform/linux/UserDirs.h"
#include "Platform/linux/wlroots/WlrSwayIpc.h"
#include "Platform/linux/x11/X11Connection.h"
#include "common/Log.h"

namespace tolvane::platform {

namespace {

// One top-level window as the X server or sway describes it.
struct XWindow {
    Finder::Window window;
    std::string title;
    std::string objectPath;  // _GTK_WINDOW_OBJECT_PATH
    bool fileManager = false;
    unsigned long id = 0;
};

std::vector<unsigned long> cardinals(Display* d, ::Window w, const char* name, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 4096, False, type, &actual, &format, &n, &after,
                           &data) == Success &&
        data && format == 32) {
        auto* longs = reinterpret_cast<unsigned long*>(data);
        out.assign(longs, longs + n);
    }
    if (data) XFree(data);
    return out;
}

std::string text(Display* d, ::Window w, const char* name) {
    Atom actual = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 4096, False, AnyPropertyType, &actual, &format, &n,
                           &after, &data) == Success &&
        data && format == 8) {
        out.assign(reinterpret_cast<char*>(data), n);
    }
    if (data) XFree(data);
    return out;
}

std::string title(Display* d, ::Window w) {
    std::string out = text(d, w, "_NET_WM_NAME");
    if (out.empty()) {
        char* name = nullptr;
        if (XFetchName(d, w, &name) && name) {
            out = name;
            XFree(name);
        }
    }
    return out;
}

std::vector<XWindow> listWindows(Display* d) {
    const ::Window root = DefaultRootWindow(d);
    auto stacking = cardinals(d, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
    if (stacking.empty()) {
        // No window manager: the root's children, bottom to top.
        ::Window r = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        if (XQueryTree(d, root, &r, &parent, &children, &n)) stacking.assign(children, children + n);
        if (children) XFree(children);
    }
    const Atom desktop = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
    const Atom dock = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
    const Atom above = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
    std::vector<XWindow> out;
    for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
        const ::Window w = *it;
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable || a.c_class == InputOnly) continue;
        int x = 0, y = 0;
        ::Window child = 0;
        XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
        XWindow entry;
        entry.id = w;
        entry.window.bounds = Rect{double(x), double(y), double(a.width), double(a.height)};
        for (unsigned long t : cardinals(d, w, "_NET_WM_WINDOW_TYPE", XA_ATOM)) {
            if (t == desktop) entry.window.layer = -1;
            if (t == dock) entry.window.layer = 1;
        }
        for (unsigned long s : cardinals(d, w, "_NET_WM_STATE", XA_ATOM))
            if (s == above && entry.window.layer == 0) entry.window.layer = 1;
        if (auto pid = cardinals(d, w, "_NET_WM_PID", XA_CARDINAL); !pid.empty())
            entry.window.pid = static_cast<std::int32_t>(pid[0]);
        XClassHint hint{};
        if (XGetClassHint(d, w, &hint)) {
            const std::string instance = hint.res_name ? hint.res_name : "";
            const std::string cls = hint.res_class ? hint.res_class : "";
            entry.fileManager = FileManagerFinder::isFileManager(instance) || FileManagerFinder::isFileManager(cls);
            entry.window.bundleID = entry.fileManager ? std::string(Finder::bundleID) : cls;
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
        entry.title = title(d, w);
        if (entry.fileManager) entry.objectPath = text(d, w, "_GTK_WINDOW_OBJECT_PATH");
        out.push_back(std::move(entry));
    }
    return out;
}

std::optional<std::vector<XWindow>> windowsOf(const std::optional<std::string>& display, unsigned long* active) {
    if (!display) return std::nullopt;
    auto x = X11Connection::open(*display).valueOr(nullptr);
    if (!x) return std::nullopt;
    X11ErrorTrap trap(x->display());  // windows may vanish while they are read
    auto windows = listWindows(x->display());
    if (active) {
        auto a = cardinals(x->display(), DefaultRootWindow(x->display()), "_NET_ACTIVE_WINDOW", XA_WINDOW);
        *active = a.empty() ? 0 : a[0];
    }
    trap.check();
    if (x->broken()) return std::nullopt;
    return windows;
}

// One window of sway's tree; `id` is its X window under XWayland.
XWindow swayWindow(const nlohmann::json& node) {
    XWindow entry;
    const auto rect = node.value("rect", nlohmann::json::object());
    entry.window.bounds =
        Rect{rect.value("x", 0.0), rect.value("y", 0.0), rect.value("width", 0.0), rect.value("height", 0.0)};
    entry.window.pid = node.value("pid", 0);
    const auto string = [](const nlohmann::json& object, const char* key) {
        auto it = object.find(key);
        return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string appID = string(node, "app_id");
    std::string instance;
    if (auto props = node.find("window_properties"); props != node.end() && props->is_object()) {
        if (appID.empty()) appID = string(*props, "class");
        instance = string(*props, "instance");
    }
    entry.fileManager = FileManagerFinder::isFileManager(appID) || FileManagerFinder::isFileManager(instance);
    if (entry.fileManager) {
        entry.window.bundleID = std::string(Finder::bundleID);
    } else if (!appID.empty()) {
        entry.window.bundleID = appID;
    }
    entry.title = string(node, "name");
    if (auto w = node.find("window"); w != node.end() && w->is_number_unsigned()) entry.id = w->get<unsigned long>();
    return entry;
}

// The windows of one branch of sway's tree that show, sorted by how they stack.
void swayWindows(const nlohmann::json& node, bool floating, std::vector<XWindow>& fullscreen,
                 std::vector<XWindow>& floats, std::vector<XWindow>& tiled, std::optional<XWindow>& focusedFloat) {
    if (!node.is_object()) return;
    const auto children = node.value("nodes", nlohmann::json::array());
    const auto floaters = node.value("floating_nodes", nlohmann::json::array());
    const bool view = node.contains("pid") && children.empty() && floaters.empty();
    if (view) {
        if (!node.value("visible", false)) return;
        auto entry = swayWindow(node);
        if (node.value("fullscreen_mode", 0) != 0) {
            fullscreen.push_back(std::move(entry));
        } else if (floating) {
            if (node.value("focused", false)) {
                focusedFloat = std::move(entry);
            } else {
                floats.push_back(std::move(entry));
            }
        } else {
            tiled.push_back(std::move(entry));
        }
        return;
    }
    for (const auto& child : children) swayWindows(child, floating, fullscreen, floats, tiled, focusedFloat);
    // Later floating windows are above earlier ones.
    for (auto it = floaters.rbegin(); it != floaters.rend(); ++it)
        swayWindows(*it, true, fullscreen, floats, tiled, focusedFloat);
}

std::optional<std::vector<XWindow>> windowsOfSway(const std::string& socket) {
    auto ipc = WlrSwayIpc::open(socket);
    if (!ipc.ok()) return std::nullopt;
    const auto tree = (*ipc)->request(WlrSwayIpc::getTree, "");
    if (!tree || !tree->is_object()) return std::nullopt;
    std::vector<XWindow> fullscreen, floats, tiled;
    std::optional<XWindow> focusedFloat;
    try {
        swayWindows(*tree, false, fullscreen, floats, tiled, focusedFloat);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // a field of another type than sway's own
    }
    std::vector<XWindow> out = std::move(fullscreen);
    if (focusedFloat) out.push_back(std::move(*focusedFloat));
    for (auto& w : floats) out.push_back(std::move(w));
    for (auto& w : tiled) out.push_back(std::move(w));
    return out;
}

constexpr const char* kFilesCategory = "files";
constexpr const char* kFileManager = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";

// The folder of a location a file manager published: a file: URI of an
// existing folder on this machine.
std::optional<std::filesystem::path> folderOfLocation(const std::string& uri) {
    const auto paths = Pasteboard::parseURIList(uri);
    if (paths.size() != 1) return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::is_directory(paths[0], ec)) return std::nullopt;
    return paths[0];
}

// The first location of an "as" that names a folder; the array is read whole.
std::optional<std::filesystem::path> readLocations(sd_bus_message* m) {
    if (sd_bus_message_enter_container(m, 'a', "s") <= 0) return std::nullopt;
    std::optional<std::filesystem::path> first;
    const char* uri = nullptr;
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
    if (sd_bus_message_enter_container(m, 'v', signature) <= 0) {
        sd_bus_message_skip(m, "v");
        return;
    }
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
            if (folder) out.emplace(key, std::move(*folder));
            sd_bus_message_exit_container(m);
        }
        sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

bool FileManagerFinder::isFileManager(const std::string& windowClass) {
    // X window classes, and the app ids the same programs have on Wayland.
    static const char* const managers[] = {"nautilus", "org.gnome.nautilus", "nemo",       "caja",
                                           "thunar",   "org.xfce.thunar",    "pcmanfm",    "pcmanfm-qt",
                                           "dolphin",  "org.kde.dolphin",    "spacefm"};
    const auto c = lower(windowClass);
    return std::any_of(std::begin(managers), std::end(managers), [&](const char* m) { return c == m; });
}

std::optional<std::filesystem::path> FileManagerFinder::folderOfTitle(const std::string& title) {
    if (!title.starts_with("/")) return std::nullopt;
    std::vector<std::string> candidates = {title};
    for (const std::string separator : {" - ", " \xE2\x80\x94 "}) {
        for (auto at = title.find(separator); at != std::string::npos; at = title.find(separator, at + 1))
            candidates.push_back(title.substr(0, at));
    }
    for (const auto& c : candidates) {
        // Listed one a line with a tab before the path: neither may be in it.
        if (c.find_first_of("\t\n\r") != std::string::npos) continue;
        std::error_code ec;
        if (std::filesystem::is_directory(c, ec)) return std::filesystem::path(c);
    }
    return std::nullopt;
}

std::vector<Finder::Window> FileManagerFinder::onScreenWindows() {
    std::vector<Window> out;
    if (auto windows = swaySocket_ ? windowsOfSway(*swaySocket_) : windowsOf(display_, nullptr)) {
        for (auto& w : *windows) out.push_back(std::move(w.window));
    }
    if (windowsHidden_) {
        // What lies there is not known.
        constexpr double far = 1 << 20;
        out.push_back(Window{Rect{-far, -far, 2 * far, 2 * far}, 0, 1, std::nullopt, 0});
    }
    return out;
}

std::optional<Rect> FileManagerFinder::displayBounds(Point point) {
    if (!displays_) return std::nullopt;
    for (auto id : displays_->activeDisplays()) {
        const Rect b = displays_->bounds(id);
        if (point.x >= b.minX() && point.x < b.maxX() && point.y >= b.minY() && point.y < b.maxY()) return b;
    }
    return std::nullopt;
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
    sd_bus* bus = nullptr;
    int r = 0;
    if (sessionBus_) {
        r = sd_bus_new(&bus);
        if (r >= 0) r = sd_bus_set_address(bus, sessionBus_->c_str());
        if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0) r = sd_bus_start(bus);
    } else {
        r = sd_bus_open_user(&bus);
    }
    if (r < 0) {
        if (bus) sd_bus_unref(bus);
        return out;
    }
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    r = sd_bus_message_new_method_call(bus, &call, kFileManager, kFileManagerPath, "org.freedesktop.DBus.Properties",
                                       "GetAll");
    // Only a file manager that runs answers: none is started for this.
    if (r >= 0) r = sd_bus_message_set_auto_start(call, 0);
    if (r >= 0) r = sd_bus_message_append(call, "s", kFileManager);
    if (r >= 0) r = sd_bus_call(bus, call, static_cast<std::uint64_t>(timeout.count()) * 1000, &error, &reply);
    if (r < 0) {
        if (sd_bus_error_has_name(&error, SD_BUS_ERROR_NO_REPLY) || r == -ETIMEDOUT) {
            Log::warn(kFilesCategory, "the file manager didn't say which folders it shows within " +
                                          std::to_string(timeout.count()) + " ms");
        }
    } else {
        out = readOpenLocations(reply);
    }
    sd_bus_error_free(&error);
    if (reply) sd_bus_message_unref(reply);
    if (call) sd_bus_message_unref(call);
    sd_bus_flush_close_unref(bus);
    return out;
}

std::optional<std::filesystem::path> FileManagerFinder::folderOfWindow(const WindowFacts& window,
                                                                 const OpenLocations& locations) {
    if (!window.objectPath.empty()) {
        if (auto it = locations.byObjectPath.find(window.objectPath); it != locations.byObjectPath.end())
            return it->second;
    }
    if (auto it = locations.byWindow.find(window.id); it != locations.byWindow.end()) return it->second;
    return folderOfTitle(window.title);
}

Finder::Answer FileManagerFinder::windowFolders(std::chrono::duration<double> timeout) {
    Answer answer;
    answer.outcome = Answer::Outcome::answered;
    if (auto windows = swaySocket_ ? windowsOfSway(*swaySocket_) : windowsOf(display_, nullptr)) {
        const bool any = std::any_of(windows->begin(), windows->end(), [](const XWindow& w) { return w.fileManager; });
        const auto wait = std::min(fileManagerTimeout, std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
        const OpenLocations locations = any ? openLocations(wait) : OpenLocations{};
        for (const auto& w : *windows) {
            if (!w.fileManager) continue;
            const auto folder =
                folderOfWindow(WindowFacts{w.title, w.objectPath, static_cast<std::uint32_t>(w.id)}, locations);
            if (!folder) continue;
            const Rect& b = w.window.bounds;
            answer.output += std::to_string(long(b.minX())) + "," + std::to_string(long(b.minY())) + "," +
                             std::to_string(long(b.maxX())) + "," + std::to_string(long(b.maxY())) + "\t" +
                             folder->string() + "\n";
        }
    }
    return answer;
}

}  // namespace tolvane::platform
