#pragma once
// A second X client for input tests: one focused window as big as the screen
// that records what reaches it (keys, buttons, motion). Xlib headers come
// after gtest's in tests (Xlib defines None, Bool and Status as macros).

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status  // Xlib's macro would rename common::Status; the same type, by name:
typedef int Status;
#include <poll.h>

#include <memory>
#include <optional>
#include <string>

#include "Platform/Geometry.h"
#include "Platform/linux/x11/X11Connection.h"
#include "Platform/linux/shared/Keysyms.h"

namespace tolvane::platform::testing {

class X11TestWindow {
public:
    explicit X11TestWindow(const std::string& display) {
        // Through the helper, so that a server that dies ends no process.
        x_ = X11Connection::open(display).valueOr(nullptr);
        if (!x_) return;
        d_ = x_->display();
        window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1280, 720, 0, 0, 0);
        XSelectInput(d_, window_,
                     KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                         StructureNotifyMask);
        XMapWindow(d_, window_);
        for (XEvent e;;) {
            XNextEvent(d_, &e);
            if (e.type == MapNotify) break;
        }
        XSetInputFocus(d_, window_, RevertToParent, CurrentTime);
        XSync(d_, False);
    }
    bool ok() const { return d_ != nullptr; }
    Display* display() const { return d_; }

    // The next event of `type`, waiting up to 5 s.
    std::optional<XEvent> next(int type) {
        for (;;) {
            while (XPending(d_) > 0) {
                XEvent e;
                XNextEvent(d_, &e);
                if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
                if (e.type == type) return e;
            }
            pollfd p{ConnectionNumber(d_), POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return std::nullopt;
        }
    }

    // The keysym of a key event as this client reads it.
    static KeySym keysym(XEvent& e) {
        KeySym sym = NoSymbol;
        char buf[16];
        XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
        return sym;
    }

    // The characters of the next `n` key presses, as this client reads them.
    std::u32string typed(std::size_t n) {
        std::u32string out;
        for (std::size_t i = 0; i < n; ++i) {
            auto e = next(KeyPress);
            if (!e) break;
            out.push_back(keysyms::toUnicode(keysym(*e)).value_or(U'?'));
        }
        return out;
    }

    // The next key press or release as "<keysym name>" followed by the
    // modifiers held, e.g. "c +Control" or "Super_L"; empty after 5 s.
    std::string nextKey(int type = KeyPress) {
        auto e = next(type);
        if (!e) return {};
        const char* name = XKeysymToString(keysym(*e));
        std::string out = name ? name : "NoSymbol";
        static const std::pair<unsigned, const char*> masks[] = {
            {ShiftMask, "Shift"}, {LockMask, "Lock"}, {ControlMask, "Control"}, {Mod1Mask, "Mod1"},
            {Mod2Mask, "Mod2"},   {Mod3Mask, "Mod3"}, {Mod4Mask, "Mod4"},       {Mod5Mask, "Mod5"},
        };
        for (auto [mask, label] : masks) {
            if (e->xkey.state & mask) out += std::string(" +") + label;
        }
        return out;
    }

    Point pointer() {
        Window root = 0, child = 0;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &x, &y, &wx, &wy, &mask);
        return Point{double(x), double(y)};
    }

private:
    std::unique_ptr<X11Connection> x_;
    Display* d_ = nullptr;
    Window window_ = 0;
};

}  // namespace tolvane::platform::testing
