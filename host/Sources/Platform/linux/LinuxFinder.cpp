/*
 * Answers where windows lie on an X display, which folder a paste should go to, and which folders
 * open file manager windows show. The window queries go through windowsOf, which opens a
 * connection for that one call, takes a snapshot with listWindows and gives back plain values, so
 * no window data is kept between calls. The two folder queries keep the snapshot's file manager
 * windows and turn their titles into paths with folderOfTitle. When the display can't be read, the
 * window results are empty and the paste folder comes from the home folder alone.
 */
#include "Platform/linux/LinuxFinder.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "Platform/linux/X11Connection.h"
#include "common/Files.h"

namespace tolvane::platform {

namespace {

// One top-level window as the X server describes it.
struct XWindow {
    Finder::Window window;
    std::string title;
    bool fileManager = false;
    // The X window id, kept so that insertionLocation can compare it with _NET_ACTIVE_WINDOW.
    unsigned long id = 0;
};

// Reads a list property of format 32. Xlib hands such items over as C longs, 8 bytes each on
// 64-bit Linux, so they are read as unsigned long and not as 32-bit integers. A missing property,
// another type or another format gives an empty list. The 4096 is a length in 32-bit units, so at
// most 4096 items are read.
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
    // Xlib can allocate a buffer even when the property is empty or of the wrong format, so this
    // is freed outside the check.
    if (data) XFree(data);
    return out;
}

// Takes the UTF-8 _NET_WM_NAME and falls back to the older WM_NAME, through XFetchName, when that
// is missing or empty. With format 8, n counts bytes.
std::string title(Display* d, ::Window w) {
    Atom actual = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 4096, False,
                           XInternAtom(d, "UTF8_STRING", False), &actual, &format, &n, &after, &data) == Success &&
        data && format == 8) {
        out.assign(reinterpret_cast<char*>(data), n);
    }
    if (data) XFree(data);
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
    // Both sources list windows bottom to top, so walking backwards gives front to back.
    for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
        const ::Window w = *it;
        XWindowAttributes a{};
        // Passes over windows that have vanished, are not viewable, or are InputOnly and so draw
        // nothing.
        if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable || a.c_class == InputOnly) continue;
        int x = 0, y = 0;
        ::Window child = 0;
        // The attributes give a position relative to the parent, which may be a window manager's
        // frame, so the window's own origin is translated to root coordinates.
        XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
        XWindow entry;
        entry.id = w;
        entry.window.bounds = Rect{double(x), double(y), double(a.width), double(a.height)};
        for (unsigned long t : cardinals(d, w, "_NET_WM_WINDOW_TYPE", XA_ATOM)) {
            if (t == desktop) entry.window.layer = -1;
            if (t == dock) entry.window.layer = 1;
        }
        // Keep-above raises a window from layer 0 alone, so a desktop window with that state stays
        // at -1.
        for (unsigned long s : cardinals(d, w, "_NET_WM_STATE", XA_ATOM))
            if (s == above && entry.window.layer == 0) entry.window.layer = 1;
        if (auto pid = cardinals(d, w, "_NET_WM_PID", XA_CARDINAL); !pid.empty())
            entry.window.pid = static_cast<std::int32_t>(pid[0]);
        XClassHint hint{};
        if (XGetClassHint(d, w, &hint)) {
            // Both strings are copied before Xlib's own are freed below; either pointer may be
            // null.
            const std::string instance = hint.res_name ? hint.res_name : "";
            const std::string cls = hint.res_class ? hint.res_class : "";
            entry.fileManager = LinuxFinder::isFileManager(instance) || LinuxFinder::isFileManager(cls);
            entry.window.bundleID = entry.fileManager ? std::string(Finder::bundleID) : cls;
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
        entry.title = title(d, w);
        out.push_back(std::move(entry));
    }
    return out;
}

// Gives nullopt when there is no display name, the connection can't be opened or it broke during
// the reading, so a partial list is not returned. An empty list means the display was read and had
// no windows to show. `active` may be null; it is set to 0 when the root names no active window.
std::optional<std::vector<XWindow>> windowsOf(const std::optional<std::string>& display, unsigned long* active) {
    if (!display) return std::nullopt;
    auto x = X11Connection::open(*display);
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

std::string lower(std::string s) {
    // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
    // bytes, hence the cast.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// The whole name must match, ignoring case: "Thunar" matches, "thunar-settings" does not. Entries
// in the table must be lower case.
bool LinuxFinder::isFileManager(const std::string& windowClass) {
    static const char* const managers[] = {"nautilus", "org.gnome.nautilus", "nemo",    "caja",   "thunar",
                                           "pcmanfm",  "pcmanfm-qt",         "dolphin", "spacefm"};
    const auto c = lower(windowClass);
    return std::any_of(std::begin(managers), std::end(managers), [&](const char* m) { return c == m; });
}

// Tries the whole title, then each part before a separator, and takes the first that is a
// directory. For "/d/a - b - Thunar" the order is the full title, "/d/a", then "/d/a - b", so a
// folder whose name contains a separator can still be found.
std::optional<std::filesystem::path> LinuxFinder::folderOfTitle(const std::string& title) {
    if (!title.starts_with("/")) return std::nullopt;
    std::vector<std::string> candidates = {title};
    for (const std::string separator : {" - ", " \xE2\x80\x94 "}) {
        for (auto at = title.find(separator); at != std::string::npos; at = title.find(separator, at + 1))
            candidates.push_back(title.substr(0, at));
    }
    for (const auto& c : candidates) {
        // Listed one a line with a tab before the path: neither may be in it.
        if (c.find_first_of("\t\n\r") != std::string::npos) continue;
        // With an error code, a path that can't be examined counts as no directory instead of
        // throwing.
        std::error_code ec;
        if (std::filesystem::is_directory(c, ec)) return std::filesystem::path(c);
    }
    return std::nullopt;
}

std::vector<Finder::Window> LinuxFinder::onScreenWindows() {
    std::vector<Window> out;
    if (auto windows = windowsOf(display_, nullptr)) {
        for (auto& w : *windows) out.push_back(std::move(w.window));
    }
    return out;
}

std::optional<Rect> LinuxFinder::displayBounds(Point point) {
    if (!displays_) return std::nullopt;
    for (auto id : displays_->activeDisplays()) {
        const Rect b = displays_->bounds(id);
        // Right and bottom edges are excluded, so with displays at x 0 to 1920 and 1920 to 3840, x
        // = 1920 belongs to the second. Where displays overlap, the first listed wins.
        if (point.x >= b.minX() && point.x < b.maxX() && point.y >= b.minY() && point.y < b.maxY()) return b;
    }
    return std::nullopt;
}

std::filesystem::path LinuxFinder::homeFolder() {
    return common::homeFolder();
}

Finder::Answer LinuxFinder::insertionLocation(std::chrono::duration<double>) {
    Answer answer;
    answer.outcome = Answer::Outcome::answered;
    unsigned long active = 0;
    if (auto windows = windowsOf(display_, &active)) {
        for (const auto& w : *windows) {
            // An active id of 0 matches no window, since X window ids are not 0.
            if (w.id != active || !w.fileManager) continue;
            if (auto folder = folderOfTitle(w.title)) {
                answer.output = folder->string();
                return answer;
            }
        }
    }
    // Reached too when the active file manager's title names no folder. Home is set first as the
    // fallback, and Desktop is tried before Downloads.
    const auto home = homeFolder();
    answer.output = home.string();
    for (const char* name : {"Desktop", "Downloads"}) {
        std::error_code ec;
        if (std::filesystem::is_directory(home / name, ec)) {
            answer.output = (home / name).string();
            break;
        }
    }
    return answer;
}

Finder::Answer LinuxFinder::windowFolders(std::chrono::duration<double>) {
    Answer answer;
    answer.outcome = Answer::Outcome::answered;
    if (auto windows = windowsOf(display_, nullptr)) {
        for (const auto& w : *windows) {
            if (!w.fileManager) continue;
            const auto folder = folderOfTitle(w.title);
            if (!folder) continue;
            const Rect& b = w.window.bounds;
            // Each line is left,top,right,bottom, a tab and the path. The casts to long drop
            // fractions, as std::to_string on a double would print "100.000000".
            answer.output += std::to_string(long(b.minX())) + "," + std::to_string(long(b.minY())) + "," +
                             std::to_string(long(b.maxX())) + "," + std::to_string(long(b.maxY())) + "\t" +
                             folder->string() + "\n";
        }
    }
    return answer;
}

}  // namespace tolvane::platform
