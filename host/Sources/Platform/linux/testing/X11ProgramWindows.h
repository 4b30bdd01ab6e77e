#pragma once
// A test fixture with a private X server on which a second X client maps
// other programs' windows, each with the class, title, process, window type
// and GTK object path those programs set. Xlib headers come after gtest's in
// tests (Xlib defines None, Bool and Status as macros).

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status  // Xlib's macro would rename common::Status; the same type, by name:
typedef int Status;

#include <string>

#include "Platform/Geometry.h"
#include "Platform/linux/testing/X11ServerTest.h"

namespace tolvane::platform::testing {

class X11ProgramWindows : public X11ServerTest {
protected:
    // Maps a window of class (and instance) `cls` at `r`; `type` names its
    // _NET_WM_WINDOW_TYPE atom, when it has one.
    ::Window window(Rect r, const char* cls, const std::string& title, const char* type = nullptr, long pid = 4242,
                    const std::string& objectPath = {}) {
        Display* d = x_->display();
        ::Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), int(r.x), int(r.y), unsigned(r.width),
                                         unsigned(r.height), 0, 0, 0);
        XClassHint hint{const_cast<char*>(cls), const_cast<char*>(cls)};
        XSetClassHint(d, w, &hint);
        XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
        XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&pid), 1);
        if (type) {
            long atom = static_cast<long>(XInternAtom(d, type, False));
            XChangeProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&atom), 1);
        }
        if (!objectPath.empty()) {
            XChangeProperty(d, w, XInternAtom(d, "_GTK_WINDOW_OBJECT_PATH", False),
                            XInternAtom(d, "UTF8_STRING", False), 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(objectPath.data()), int(objectPath.size()));
        }
        XMapWindow(d, w);
        XSync(d, False);
        return w;
    }
};

}  // namespace tolvane::platform::testing
