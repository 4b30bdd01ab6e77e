/*
 * Takes a snapshot of an X display's windows as a list that starts with the frontmost. Each call
 * opens a connection, finds the stacking order, then walks it from the top, asking the server
 * about one window at a time and filling an entry from its attributes and properties. The property
 * readers return empty values for whatever a window doesn't set, so a sparse window is still
 * listed. Nothing is cached between calls.
 */
#include "Platform/linux/x11/X11Windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status  // Xlib's macro would rename common::Status; the same type, by name:
typedef int Status;

#include "Platform/linux/x11/X11Connection.h"

namespace tolvane::platform {

namespace {

// Xlib hands over format 32 items as C longs, 8 bytes each on 64-bit Linux, so the buffer must be
// read as unsigned long and not as 32-bit integers. A missing property, or one of another type or
// format, gives an empty vector. The length counts 32-bit units, so at most 4096 items are read.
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

// Accepts any property type, so STRING and UTF8_STRING both pass, with the bytes unconverted. The
// same length limit means 16384 bytes here.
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

std::vector<DesktopWindows::Window> listWindows(Display* d) {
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
    std::vector<DesktopWindows::Window> out;
    // Both sources run bottom to top, so walking backwards puts the front window first.
    for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
        const ::Window w = *it;
        XWindowAttributes a{};
        // A window destroyed since the list was read fails here and is skipped.
        if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable || a.c_class == InputOnly) continue;
        int x = 0, y = 0;
        ::Window child = 0;
        // The attributes' x and y are relative to the parent, often a window manager's frame. A
        // client at (4, 24) in a borderless frame at (100, 50) comes out at (104, 74).
        XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
        DesktopWindows::Window entry;
        Finder::Window& window = entry.window;
        window.id = w;
        entry.xWindow = static_cast<std::uint32_t>(w);
        window.bounds = Rect{double(x), double(y), double(a.width), double(a.height)};
        for (unsigned long t : cardinals(d, w, "_NET_WM_WINDOW_TYPE", XA_ATOM)) {
            if (t == desktop) window.layer = -1;
            if (t == dock) window.layer = 1;
        }
        // Only layer 0 is raised, so a desktop window marked as above stays at -1.
        for (unsigned long s : cardinals(d, w, "_NET_WM_STATE", XA_ATOM))
            if (s == above && window.layer == 0) window.layer = 1;
        if (auto pid = cardinals(d, w, "_NET_WM_PID", XA_CARDINAL); !pid.empty())
            window.pid = static_cast<std::int32_t>(pid[0]);
        XClassHint hint{};
        if (XGetClassHint(d, w, &hint)) {
            const std::string instance = hint.res_name ? hint.res_name : "";
            window.program = hint.res_class ? hint.res_class : "";
            window.fileManager = isFileManager(instance) || isFileManager(window.program);
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
        window.title = title(d, w);
        if (window.fileManager) entry.objectPath = text(d, w, "_GTK_WINDOW_OBJECT_PATH");
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace

std::vector<DesktopWindows::Window> X11Windows::windows() {
    auto x = X11Connection::open(display_).valueOr(nullptr);
    if (!x) return {};
    // Xlib's default handler ends the process on an error. Declared after the connection, the trap
    // is destroyed before it.
    X11ErrorTrap trap(x->display());  // windows may vanish while they are read
    auto windows = listWindows(x->display());
    trap.check();
    // A connection lost midway may have cut the list short, so none of it is returned.
    if (x->broken()) return {};
    return windows;
}

}  // namespace tolvane::platform
