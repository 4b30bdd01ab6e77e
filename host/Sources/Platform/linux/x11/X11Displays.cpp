/*
 * Keeps a list of an X screen's RandR monitors, changes their layout and turns spare outputs into
 * virtual displays. Queries are answered from the cached list under `mutex`. Changes go to the
 * server over one connection under `xMutex`; State::refresh() then reads the monitors again,
 * stores them and tells the callbacks what differs. A second connection, on the "x11.displays"
 * loop, hears RandR's events and leads to the same refresh(), so changes made by other clients
 * arrive the same way. Locks are taken in the order refreshMutex, xMutex, mutex, and refresh()
 * must be called with neither of the last two held.
 */
#include "Platform/linux/x11/X11Displays.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#undef Status  // Xlib's macro would rename common::Status; the same type, by name:
typedef int Status;
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include "common/IoLoop.h"
#include "common/Log.h"
#include "common/SequenceChecker.h"
#include "Platform/DisplayRegistry.h"
#include "Platform/linux/shared/MonitorID.h"
#include "Platform/linux/x11/X11Connection.h"

namespace tolvane::platform {

namespace {

constexpr const char* kX11DisplaysCategory = "display";

// While the server is out of reach, the watcher tries to connect this often
// (a refused local connection costs next to nothing).
constexpr std::chrono::milliseconds kReconnectInterval{100};
// Modes the host makes for virtual displays carry this prefix.
constexpr const char* kModePrefix = "tolvane-";

// Pixels per second over pixels per frame, blanking included: 148500000 / (2200 * 1125) = 60 Hz.
// Rounding to hundredths lets rates be compared with == when mode lists are searched and refresh()
// looks for changes. A mode without totals gives 0, which readX11Monitors() replaces by 60.
double refreshOf(const XRRModeInfo& m) {
    if (m.hTotal == 0 || m.vTotal == 0) return 0;
    double rate = double(m.dotClock) / (double(m.hTotal) * double(m.vTotal));
    if (m.modeFlags & RR_DoubleScan) rate /= 2;
    // An interlaced frame is sent as two fields and the rate counts fields: a 74250000 clock with
    // the same 2200 x 1125 totals gives 30 frames, so 60.
    if (m.modeFlags & RR_Interlace) rate *= 2;
    return std::round(rate * 100) / 100;
}

// The result points into `res` and is valid only until that is freed; null when the id is not in
// this snapshot, as for a mode created after it was taken.
const XRRModeInfo* findMode(const XRRScreenResources* res, RRMode id) {
    for (int i = 0; i < res->nmode; ++i) {
        if (res->modes[i].id == id) return &res->modes[i];
    }
    return nullptr;
}

std::vector<std::uint8_t> edidOf(::Display* dpy, RROutput output) {
    std::vector<std::uint8_t> out;
    // With True the atom is only looked up, not made: when no client has interned "EDID" yet, no
    // output can have the property and the answer is empty.
    const Atom edid = XInternAtom(dpy, "EDID", True);
    if (edid == 0) return out;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is in 32-bit units, so up to 1024 bytes are read: the 128-byte base block and
    // several extensions.
    if (XRRGetOutputProperty(dpy, output, edid, 0, 256, False, False, AnyPropertyType, &type, &format, &items, &after,
                             &data) == Success &&
        data && format == 8) {
        out.assign(data, data + items);
    }
    if (data) XFree(data);
    return out;
}

// The monitor's name from the EDID's descriptors (tag 0xFC).
std::string edidProductName(const std::vector<std::uint8_t>& edid) {
    if (edid.size() < 128) return {};
    // The base block holds four 18-byte descriptors, at 54, 72, 90 and 108; the last ends at 126,
    // before the extension count and the checksum.
    for (std::size_t at = 54; at + 18 <= 126; at += 18) {
        // A descriptor that starts with zeros holds text or limits rather than a timing, whose
        // first two bytes are its pixel clock; only then is byte 3 a tag.
        if (edid[at] != 0 || edid[at + 1] != 0 || edid[at + 2] != 0 || edid[at + 3] != 0xFC) continue;
        std::string name;
        // The text has 13 bytes at most, ended by a line feed and padded with spaces when shorter;
        // bytes that are not printable ASCII are dropped.
        for (std::size_t i = at + 5; i < at + 18 && edid[i] != 0x0A && edid[i] != 0; ++i) {
            if (edid[i] >= 0x20 && edid[i] < 0x7F) name.push_back(char(edid[i]));
        }
        while (!name.empty() && name.back() == ' ') name.pop_back();
        return name;
    }
    return {};
}

std::string atomName(::Display* dpy, Atom atom) {
    char* text = XGetAtomName(dpy, atom);
    if (!text) return {};
    std::string out = text;
    XFree(text);
    return out;
}

// The physical size to claim for a screen at 96 dpi: 1920 pixels give 508 mm, 1080 give 286. At
// least 1, so a tiny screen does not round to no size at all.
int millimetres(int pixels) { return std::max(1, int(std::lround(pixels * 25.4 / 96.0))); }

// Owns one snapshot of the screen's outputs, CRTCs and modes, read without making the server probe
// its connectors again. `res` is null when the server gave none. Later changes do not show in it,
// which is why apply() takes a second one after creating modes.
struct ScreenResources {
    XRRScreenResources* res = nullptr;
    explicit ScreenResources(::Display* dpy) : res(XRRGetScreenResourcesCurrent(dpy, DefaultRootWindow(dpy))) {}
    ~ScreenResources() {
        if (res) XRRFreeScreenResources(res);
    }
};

// The size of a CRTC's picture on the screen.
std::pair<int, int> crtcSize(const XRRModeInfo& mode, Rotation rotation) {
    // A quarter turn swaps the sides: a 1920x1080 mode rotated by 90 degrees covers 1080x1920 of
    // the screen.
    if (rotation & (RR_Rotate_90 | RR_Rotate_270)) return {int(mode.height), int(mode.width)};
    return {int(mode.width), int(mode.height)};
}

// Every enabled CRTC's rectangle, with the given CRTCs moved or given other modes.
struct CrtcPlan {
    // The position is the top left corner on the screen, in pixels; `mode` 0 stands for a CRTC
    // that shows nothing and takes no room in extent().
    int x = 0, y = 0;
    RRMode mode = 0;
    Rotation rotation = RR_Rotate_0;
    std::vector<RROutput> outputs;
    // applyPlan() sends only the entries with this set; the others are there so that the screen's
    // size takes them into account.
    bool changed = false;
};

// CRTCs that are off are left out, so a CRTC's absence from the map means it has no picture.
// Entries come back with `changed` false: applying the result as it is reconfigures no CRTC.
std::map<RRCrtc, CrtcPlan> currentCrtcs(::Display* dpy, XRRScreenResources* res) {
    std::map<RRCrtc, CrtcPlan> out;
    for (int i = 0; i < res->ncrtc; ++i) {
        XRRCrtcInfo* ci = XRRGetCrtcInfo(dpy, res, res->crtcs[i]);
        if (!ci) continue;
        if (ci->mode != 0 && ci->noutput > 0) {
            CrtcPlan p;
            p.x = ci->x;
            p.y = ci->y;
            p.mode = ci->mode;
            p.rotation = ci->rotation;
            p.outputs.assign(ci->outputs, ci->outputs + ci->noutput);
            out[res->crtcs[i]] = p;
        }
        XRRFreeCrtcInfo(ci);
    }
    return out;
}

// The smallest screen from the origin that holds the plan: 1920x1080 at 0,0 and another at 1920,0
// give 3840x1080. A mode that `res` does not know counts for nothing, so `res` must be at least as
// new as the plan's modes. An empty plan gives 0x0.
std::pair<int, int> extent(const std::map<RRCrtc, CrtcPlan>& crtcs, XRRScreenResources* res) {
    int w = 0, h = 0;
    for (const auto& [crtc, p] : crtcs) {
        if (p.mode == 0) continue;
        const XRRModeInfo* m = findMode(res, p.mode);
        if (!m) continue;
        const auto [cw, ch] = crtcSize(*m, p.rotation);
        w = std::max(w, p.x + cw);
        h = std::max(h, p.y + ch);
    }
    return {w, h};
}

// The screen's size as the server has it now (Xlib's own copy is only
// updated by events this connection does not read).
std::pair<int, int> screenSize(::Display* dpy) {
    ::Window root = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    if (!XGetGeometry(dpy, DefaultRootWindow(dpy), &root, &x, &y, &w, &h, &border, &depth)) return {0, 0};
    return {int(w), int(h)};
}

// The request has no reply: a refusal shows up only in the caller's X11ErrorTrap, so callers of
// applyPlan() check theirs even when it returned no error.
void setScreenSize(::Display* dpy, int w, int h) {
    XRRSetScreenSize(dpy, DefaultRootWindow(dpy), w, h, millimetres(w), millimetres(h));
}

// Applies `plan` in one go with the server grabbed: the screen grows first
// so that every CRTC fits at every step, then shrinks to what the CRTCs
// cover (never below `atLeast`). `failed` with the step the server refused.
common::Status applyPlan(::Display* dpy, XRRScreenResources* res, std::map<RRCrtc, CrtcPlan> plan,
                         std::pair<int, int> atLeast) {
    const auto [w, h] = extent(plan, res);
    int minW = 0, minH = 0, maxW = 0, maxH = 0;
    XRRGetScreenSizeRange(dpy, DefaultRootWindow(dpy), &minW, &minH, &maxW, &maxH);
    // Each side is settled by itself, and the server's minimum wins over a smaller plan. The limit
    // is checked before the first change, so a plan that is too large leaves the screen untouched.
    const int finalW = std::max({w, atLeast.first, minW}), finalH = std::max({h, atLeast.second, minH});
    if (finalW > maxW || finalH > maxH) {
        return common::Status::failed("the screen cannot grow to " + std::to_string(finalW) + "x" +
                                      std::to_string(finalH) + " (at most " + std::to_string(maxW) + "x" +
                                      std::to_string(maxH) + ")");
    }
    const auto [nowW, nowH] = screenSize(dpy);
    // Other clients see no step in between. While this lives no connection may be opened, so only
    // calls on `dpy` belong below.
    X11ServerGrab grab(dpy);
    // The server refuses a CRTC that reaches outside the screen, and a screen that cuts off a lit
    // CRTC. Going from 3840x1080 to 1920x2160, this first sets 3840x2160, where the old and the
    // new layout both fit; the last step then cuts the width to 1920.
    if (finalW > nowW || finalH > nowH) setScreenSize(dpy, std::max(finalW, nowW), std::max(finalH, nowH));
    for (auto& [crtc, p] : plan) {
        // Setting a CRTC can make its monitor flicker, so those that stay as they are are not
        // touched. An entry missing from the plan is not turned off either: the caller has to do
        // that itself.
        if (!p.changed) continue;
        const int s = XRRSetCrtcConfig(dpy, res, crtc, CurrentTime, p.x, p.y, p.mode, p.rotation,
                                          p.outputs.empty() ? nullptr : p.outputs.data(), int(p.outputs.size()));
        if (s != RRSetConfigSuccess) {
            return common::Status::failed("the X server refused the CRTC configuration (status " +
                                          std::to_string(s) + ")");
        }
    }
    if (finalW < nowW || finalH < nowH) setScreenSize(dpy, finalW, finalH);
    return {};
}

}  // namespace

// Reads each active monitor afresh, with round trips to the server; callers hold the connection's
// lock. No connection, no RandR, a version before 1.5 (which has no monitors) or a failed request
// all give an empty list, which refresh() takes as every display being gone.
std::vector<X11Monitor> readX11Monitors(::Display* dpy) {
    std::vector<X11Monitor> out;
    if (!dpy) return out;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(dpy, &eventBase, &errorBase) || !XRRQueryVersion(dpy, &major, &minor)) return out;
    if (major < 1 || (major == 1 && minor < 5)) return out;
    X11ErrorTrap trap(dpy);  // outputs may go while they are read
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &count);
    if (!monitors) return out;
    ScreenResources resources(dpy);
    for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& m = monitors[i];
        X11Monitor mon;
        mon.name = atomName(dpy, m.name);
        mon.x = m.x;
        mon.y = m.y;
        mon.width = m.width;
        mon.height = m.height;
        mon.primary = m.primary != 0;
        std::vector<std::uint8_t> edid;
        if (m.noutput > 0 && resources.res) {
            // A monitor may span several outputs; the first one stands for it, giving the EDID,
            // the CRTC and the mode list, and is the output configure() makes primary.
            mon.output = m.outputs[0];
            edid = edidOf(dpy, mon.output);
            if (XRROutputInfo* oi = XRRGetOutputInfo(dpy, resources.res, mon.output)) {
                mon.crtc = oi->crtc;
                for (int j = 0; j < oi->nmode; ++j) {
                    if (const XRRModeInfo* mi = findMode(resources.res, oi->modes[j])) {
                        // The size goes in twice because X has no scale between a display's
                        // logical size and its pixels; configure() finds the mode again by its
                        // pixel size and rate.
                        const DisplayMode dm{int(mi->width), int(mi->height), int(mi->width), int(mi->height),
                                             refreshOf(*mi)};
                        // Timings that differ only in their blanking come out equal here, and one
                        // entry stands for them.
                        if (std::find(mon.modes.begin(), mon.modes.end(), dm) == mon.modes.end())
                            mon.modes.push_back(dm);
                    }
                }
                XRRFreeOutputInfo(oi);
            }
            if (mon.crtc) {
                if (XRRCrtcInfo* ci = XRRGetCrtcInfo(dpy, resources.res, mon.crtc)) {
                    if (const XRRModeInfo* mi = findMode(resources.res, ci->mode)) mon.refreshRate = refreshOf(*mi);
                    XRRFreeCrtcInfo(ci);
                }
            }
        }
        // No CRTC, or a mode without usable totals: callers still get a rate they can divide by.
        if (mon.refreshRate <= 0) mon.refreshRate = 60;
        const DisplayMode current{mon.width, mon.height, mon.width, mon.height, mon.refreshRate};
        // The current size can be missing from the output's list: a rotated 1920x1080 monitor
        // measures 1080x1920, and one made of two outputs is as wide as both. Adding it keeps
        // currentMode() among modes().
        if (std::find(mon.modes.begin(), mon.modes.end(), current) == mon.modes.end())
            mon.modes.insert(mon.modes.begin(), current);
        mon.product = edidProductName(edid);
        // Derived from the name and the EDID, so the same monitor keeps its id from one reading to
        // the next; refresh() relies on that to tell a change from a removal and an addition.
        mon.id = monitorID(mon.name, edid);
        out.push_back(std::move(mon));
    }
    XRRFreeMonitors(monitors);
    return out;
}

struct X11Displays::State {
    std::string displayName;

    // The connection for queries and changes; held under xMutex.
    std::mutex xMutex;
    std::unique_ptr<X11Connection> x;

    // Guards the fields from here to `previousPrimary`. When xMutex is needed too, that one is
    // taken first. It is not held while callbacks or termination handlers run, so they may ask for
    // displays again.
    mutable std::mutex mutex;
    std::vector<X11Monitor> monitors;
    // Copied before they are called, so one that adds or removes a callback does not disturb the
    // round under way.
    std::map<std::uint64_t, Callback> callbacks;
    std::uint64_t nextToken = 1;
    // Outputs and CRTCs that create() has handed out. The server shows them as free until apply()
    // lights them, so without these sets two virtual displays could be given the same ones.
    std::set<unsigned long> reservedOutputs;
    std::set<unsigned long> reservedCrtcs;
    // Virtual displays that are online, with their termination handlers.
    std::map<std::uint32_t, std::function<void()>> virtualOnline;
    // The names virtual displays were given, while their handles live.
    std::map<std::uint32_t, std::string> virtualNames;
    // The primary output before the host made another one primary.
    unsigned long previousPrimary = 0;

    // Recursive: a callback may change the configuration, which reads it again.
    std::recursive_mutex refreshMutex;
    struct Events;
    // "x11.displays": hears RandR's events and calls the callbacks; ended
    // first when the displays go.
    std::unique_ptr<common::IoLoop> loop;
    std::unique_ptr<Events> events;  // lives on the loop

    // Under xMutex: a working connection, reopened when it was lost.
    ::Display* connection() {
        // Closing the old connection makes every Display pointer taken from it invalid, so callers
        // ask again each time they take xMutex instead of keeping one. The answer is null while
        // the server is out of reach.
        if (x && x->broken()) x.reset();
        if (!x) x = X11Connection::open(displayName).valueOr(nullptr);
        return x ? x->display() : nullptr;
    }

    // Reads the monitors again and tells the callbacks what changed.
    void refresh() {
        // Held from the reading to the last callback: otherwise a slower thread could store an
        // older list over a newer one, or the callbacks could hear changes out of order.
        std::lock_guard serial(refreshMutex);
        std::vector<X11Monitor> now;
        {
            std::lock_guard guard(xMutex);
            if (::Display* dpy = connection()) now = readX11Monitors(dpy);
            // A connection from before the server went and came back fails
            // only now: a new one reads the server that is there.
            if (x && x->broken()) {
                if (::Display* dpy = connection()) now = readX11Monitors(dpy);
            }
        }
        std::vector<std::pair<std::uint32_t, std::uint32_t>> changes;
        std::vector<std::function<void()>> terminated;
        std::vector<Callback> cbs;
        {
            std::lock_guard guard(mutex);
            auto find = [](const std::vector<X11Monitor>& list, std::uint32_t id) -> const X11Monitor* {
                for (const auto& m : list) {
                    if (m.id == id) return &m;
                }
                return nullptr;
            };
            for (const auto& m : monitors) {
                // Gone from the server. With the server out of reach `now` is empty, so each known
                // display ends up here.
                if (!find(now, m.id)) {
                    changes.push_back({m.id, DisplayRegistry::removeFlag});
                    if (auto it = virtualOnline.find(m.id); it != virtualOnline.end()) {
                        // Moved out and erased, so a termination handler runs once at most. A
                        // virtual display its owner destroys has left the map before this, and its
                        // handler is not called.
                        if (it->second) terminated.push_back(std::move(it->second));
                        virtualOnline.erase(it);
                    }
                }
            }
            for (const auto& m : now) {
                const X11Monitor* before = find(monitors, m.id);
                if (!before) {
                    changes.push_back({m.id, DisplayRegistry::addFlag});
                    continue;
                }
                // A display moved from 0,0 to 1920,0 gets only the moved flag; one that changes
                // its size as well gets both.
                std::uint32_t flags = 0;
                if (before->x != m.x || before->y != m.y) flags |= DisplayRegistry::movedFlag;
                if (before->width != m.width || before->height != m.height || before->refreshRate != m.refreshRate)
                    flags |= DisplayRegistry::modeFlag;
                if (!flags && *before != m) flags = DisplayRegistry::modeFlag;  // primary or mode list
                if (flags) changes.push_back({m.id, flags});
            }
            // Stored before anyone is told, so a callback that queries the displays sees the new
            // state. If it changes the configuration, a nested refresh() runs to its end first;
            // this round then goes on with its own copies.
            monitors = std::move(now);
            for (const auto& [token, cb] : callbacks) cbs.push_back(cb);
        }
        // Owners of lost virtual displays hear of it before the general callbacks do.
        for (auto& handler : terminated) handler();
        // Two rounds: each changed display is first announced as about to change, to all
        // callbacks, and only then do the real flags follow. With two displays changed, a callback
        // hears begin, begin, flags, flags.
        for (const auto& [id, flags] : changes) {
            for (const auto& cb : cbs) cb(id, DisplayConfiguration::beginConfigurationFlag);
        }
        for (const auto& [id, flags] : changes) {
            for (const auto& cb : cbs) cb(id, flags);
        }
    }

    // A connection that hears the RandR events of the screen; the
    // connection's status when the server is out of reach.
    common::StatusOr<std::unique_ptr<X11Connection>> listen(int& eventBase) {
        // Apart from `x`, because the loop waits on this socket and reads its events without
        // taking xMutex; a long change on `x` does not hold it up.
        auto opened = X11Connection::open(displayName);
        if (!opened.ok()) return opened.status();
        auto ev = std::move(*opened);
        int errorBase = 0;
        // The number RandR's events start at is the server's choice, so it is asked anew for each
        // connection.
        XRRQueryExtension(ev->display(), &eventBase, &errorBase);
        XRRSelectInput(ev->display(), DefaultRootWindow(ev->display()),
                       RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        // The request may still sit in Xlib's buffer, and nothing else on this connection would
        // send it: the loop only waits for input.
        XFlush(ev->display());
        return ev;
    }
};

// The listening connection, on the loop: RandR's events read the monitors
// again; a lost connection is made again every kReconnectInterval.
struct X11Displays::State::Events {
    // A plain reference, as the state owns this object; ~X11Displays destroys it while the state
    // is still there.
    State& state;
    common::IoLoop& loop;
    // Null while the server is out of reach; then `retry` is pending and nothing is watched.
    std::unique_ptr<X11Connection> ev;
    int eventBase = 0;
    // Set from the first failed attempt until a connection is made, so that an outage is logged,
    // and the list emptied, once and not ten times a second.
    bool warned = false;
    common::IoLoop::Watch readable;
    common::Timer retry;
    common::SequenceChecker sequence{common::SequenceChecker::detached};

    // `first`: the first listening connection, made by open() before
    // anything else could use the state.
    Events(State& s, common::IoLoop& l, std::unique_ptr<X11Connection> first, int base)
        : state(s), loop(l), ev(std::move(first)), eventBase(base) {}

    // Posted by X11Displays::open() so that the watch is made on the loop's own thread, as later
    // ones are.
    void start() {
        TOLVANE_CHECK_SEQUENCE(sequence);
        if (ev) {
            readable = loop.watch(ev->fd(), POLLIN, [this](short revents) { ready(revents); });
        } else {
            reconnect();
        }
    }

    // Runs after a loss and again on each retry. First failure: the list is emptied, one warning
    // is logged and a retry is set; further failures only set the next retry. On success the
    // monitors are read and the new socket is watched.
    void reconnect() {
        TOLVANE_CHECK_SEQUENCE(sequence);
        // The watch goes before the connection, which closes the socket it is set on.
        readable.reset();
        ev.reset();
        auto listened = state.listen(eventBase);
        const common::Status why = listened.status();
        ev = std::move(listened).valueOr(nullptr);
        // Cleared before the test below, so that the next outage is reported again. The events
        // were already asked for in listen(), and the monitors are read only after that.
        if (ev) warned = false;
        // The monitors follow the server: read again on every new
        // connection, and emptied on the first failure.
        if (ev || !warned) state.refresh();
        if (ev) {
            readable = loop.watch(ev->fd(), POLLIN, [this](short revents) { ready(revents); });
            return;
        }
        if (!warned) Log::warn(kX11DisplaysCategory, "waiting for X display " + state.displayName + ": " + why.text());
        warned = true;
        // A server that comes back is found within a moment, so that a
        // session started then has its displays.
        retry = loop.postDelayed(kReconnectInterval, [this] { reconnect(); });
    }

    void ready(short revents) {
        TOLVANE_CHECK_SEQUENCE(sequence);
        bool changed = false;
        // Takes all there is, because XPending moves events from the socket into Xlib's own queue,
        // where poll no longer sees them: one left behind would wait until the server sends
        // something else. The loss of the server can surface in any of these calls, hence the test
        // on each round.
        while (!ev->broken() && XPending(ev->display()) > 0) {
            XEvent e;
            XNextEvent(ev->display(), &e);
            if (e.type >= eventBase && e.type < eventBase + RRNumberEvents) {
                // Brings Xlib's copy of the screen's size up to date, but for this connection
                // only; screenSize() still asks the server for the other one.
                XRRUpdateConfiguration(&e);
                // One change often raises several events, for the screen, the CRTC and the output;
                // a single refresh() after the loop covers them all.
                changed = true;
            }
        }
        // reconnect() may leave `ev` null and replaces the watch, so nothing here may be used
        // after it.
        if (ev->broken() || (revents & (POLLHUP | POLLERR | POLLNVAL))) {
            reconnect();  // and read again there
            return;
        }
        if (changed) state.refresh();
    }
};

// Makes both connections before the object is handed out, so a caller gets either displays that
// are being listened to or the reason why not. The retries in Events are for a server that goes
// later, not for one missing at the start.
common::StatusOr<std::shared_ptr<X11Displays>> X11Displays::open(const std::string& displayName) {
    auto opened = X11Connection::open(displayName);
    if (!opened.ok()) return opened.status();
    auto x = std::move(*opened);
    if (!x->hasExtension("RANDR")) return common::Status::unsupported("X display " + x->name() + " has no RandR");
    std::shared_ptr<X11Displays> out(new X11Displays());
    auto state = std::make_shared<State>();
    state->displayName = displayName;
    state->x = std::move(x);
    // Listening before the first read: no change falls between the two.
    int eventBase = 0;
    auto ev = state->listen(eventBase);
    if (!ev.ok()) return ev.status();
    // Nobody else has the state yet, so this needs no lock, and the first list is stored without a
    // callback.
    state->monitors = readX11Monitors(state->x->display());
    state->loop = std::make_unique<common::IoLoop>("x11.displays");
    state->events = std::make_unique<State::Events>(*state, *state->loop, std::move(*ev), eventBase);
    // The bare pointer holds because the destructor ends the loop before it frees `events`.
    state->loop->post([events = state->events.get()] { events->start(); });
    out->state_ = std::move(state);
    return out;
}

X11Displays::~X11Displays() {
    // open() can fail after the object was made but before it got its state.
    if (!state_) return;
    // No task or watch of the loop may still be running when `events` is freed. The state itself
    // can live on, shared by the virtual displays' handles, which still use its connection and
    // refresh() when they go.
    common::endLoop(state_->loop);
    state_->events.reset();
}

std::vector<X11Monitor> X11Displays::monitors() const {
    std::lock_guard guard(state_->mutex);
    return state_->monitors;
}

namespace {
bool isOnline(const std::vector<X11Monitor>& list, std::uint32_t id) {
    return std::any_of(list.begin(), list.end(), [&](const X11Monitor& m) { return m.id == id; });
}

// Calls `f` on the monitor with this id; the caller holds `mutex`. An unknown id gives the result
// type's empty value: false, an empty Rect, no mode, 0x0. `list.front()` only names the type and
// is not evaluated, so an empty list is fine.
template <class F>
auto withMonitor(const std::vector<X11Monitor>& list, std::uint32_t id, F f) -> decltype(f(list.front())) {
    for (const auto& m : list) {
        if (m.id == id) return f(m);
    }
    return {};
}
}  // namespace

std::vector<std::uint32_t> X11Displays::onlineDisplays(std::size_t max) const {
    std::lock_guard guard(state_->mutex);
    std::vector<std::uint32_t> out;
    for (const auto& m : state_->monitors) {
        if (out.size() >= max) break;
        out.push_back(m.id);
    }
    return out;
}

// The list is made of monitors the server reports as active, so online and active are the same
// here.
std::vector<std::uint32_t> X11Displays::activeDisplays(std::size_t max) const { return onlineDisplays(max); }

// The id of an earlier monitor with exactly the same rectangle, else 0. Only earlier ones count,
// so of two monitors at 0,0 with 1920x1080 the second mirrors the first, and the first is nobody's
// mirror.
std::uint32_t X11Displays::mirrorsDisplay(std::uint32_t display) const {
    std::lock_guard guard(state_->mutex);
    const auto& list = state_->monitors;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].id != display) continue;
        for (std::size_t j = 0; j < i; ++j) {
            if (list[j].x == list[i].x && list[j].y == list[i].y && list[j].width == list[i].width &&
                list[j].height == list[i].height)
                return list[j].id;
        }
    }
    return 0;
}

// The monitor marked primary; if none is, the one at the origin, then the first in the list. 0
// means there is no display.
std::uint32_t X11Displays::mainDisplay() const {
    std::lock_guard guard(state_->mutex);
    for (const auto& m : state_->monitors) {
        if (m.primary) return m.id;
    }
    for (const auto& m : state_->monitors) {
        if (m.x == 0 && m.y == 0) return m.id;
    }
    return state_->monitors.empty() ? 0 : state_->monitors.front().id;
}

bool X11Displays::isActive(std::uint32_t display) const {
    std::lock_guard guard(state_->mutex);
    return withMonitor(state_->monitors, display, [](const X11Monitor&) { return true; });
}

Rect X11Displays::bounds(std::uint32_t display) const {
    std::lock_guard guard(state_->mutex);
    return withMonitor(state_->monitors, display, [](const X11Monitor& m) {
        return Rect{double(m.x), double(m.y), double(m.width), double(m.height)};
    });
}

std::optional<DisplayMode> X11Displays::currentMode(std::uint32_t display) const {
    std::lock_guard guard(state_->mutex);
    return withMonitor(state_->monitors, display, [](const X11Monitor& m) {
        return std::optional<DisplayMode>(DisplayMode{m.width, m.height, m.width, m.height, m.refreshRate});
    });
}

std::vector<DisplayMode> X11Displays::modes(std::uint32_t display) const {
    std::lock_guard guard(state_->mutex);
    return withMonitor(state_->monitors, display, [](const X11Monitor& m) { return m.modes; });
}

std::pair<int, int> X11Displays::pixelSize(std::uint32_t display) const {
    std::lock_guard guard(state_->mutex);
    return withMonitor(state_->monitors, display,
                       [](const X11Monitor& m) { return std::pair<int, int>{m.width, m.height}; });
}

std::optional<std::string> X11Displays::name(std::uint32_t display) const {
    std::lock_guard guard(state_->mutex);
    // The name given to create() wins, but only while the display is on: the entry is made before
    // apply() lights the output. An empty one falls through to the monitor's product name, then to
    // its RandR name.
    if (auto it = state_->virtualNames.find(display); it != state_->virtualNames.end() && !it->second.empty()) {
        if (isOnline(state_->monitors, display)) return it->second;
    }
    return withMonitor(state_->monitors, display, [](const X11Monitor& m) {
        return std::optional<std::string>(m.product.empty() ? m.name : m.product);
    });
}

// Writes all moves and mode changes into one plan, checks them, and only then sends the plan, so a
// wrong entry stops the call before the server has changed anything. Displays that `change` does
// not name keep their place and mode.
common::Status X11Displays::configure(const Change& change) {
    std::string why;
    bool ok = true;
    // What the caller asked can never work, unless the server itself refused.
    common::StatusCode code = common::StatusCode::invalidArgument;
    {
        std::lock_guard xguard(state_->xMutex);
        ::Display* dpy = state_->connection();
        if (!dpy) {
            return Log::warned(kX11DisplaysCategory,
                               common::Status::unavailable("couldn't arrange the displays: X display " +
                                                           state_->displayName + " is gone"));
        }
        X11ErrorTrap trap(dpy);
        // Read anew instead of taken from the cache, which may lag behind the server: the CRTC ids
        // must match the plan made just below.
        const auto monitors = readX11Monitors(dpy);
        ScreenResources resources(dpy);
        if (!resources.res) {
            return Log::warned(kX11DisplaysCategory,
                               common::Status::unavailable("couldn't arrange the displays: X display " +
                                                           state_->displayName + " has no screen resources"));
        }
        auto plan = currentCrtcs(dpy, resources.res);
        auto monitorOf = [&](std::uint32_t id) -> const X11Monitor* {
            for (const auto& m : monitors) {
                if (m.id == id) return &m;
            }
            return nullptr;
        };
        RROutput newPrimary = 0;
        for (const auto& [id, origin] : change.origins) {
            const X11Monitor* m = monitorOf(id);
            // Covers an unknown id as well as an output that nothing drives; there is no position
            // to change on either.
            if (!m || !m->crtc || !plan.count(m->crtc)) {
                why = "display " + std::to_string(id) + " has no CRTC to move";
                ok = false;
                break;
            }
            const int x = int(std::lround(origin.x)), y = int(std::lround(origin.y));
            // A CRTC's position starts at 0, so a display cannot go to -1920,0; the same layout
            // works when the whole arrangement is shifted to start at 0,0.
            if (x < 0 || y < 0) {
                why = "X screens have no room left of or above their origin";
                ok = false;
                break;
            }
            auto& p = plan[m->crtc];
            if (p.x != x || p.y != y) p.changed = true;
            p.x = x;
            p.y = y;
            // The display at the origin is taken as the main one, so moving a display there also
            // makes it primary, once the plan has been applied.
            if (x == 0 && y == 0 && !m->primary) newPrimary = m->output;
        }
        // After a failed move this walks an empty list, so the first reason is the one reported.
        for (const auto& [id, mode] : ok ? change.modes : decltype(change.modes){}) {
            const X11Monitor* m = monitorOf(id);
            if (!m || !m->crtc || !plan.count(m->crtc)) {
                why = "display " + std::to_string(id) + " has no CRTC to change";
                ok = false;
                break;
            }
            RRMode chosen = 0;
            if (XRROutputInfo* oi = XRRGetOutputInfo(dpy, resources.res, m->output)) {
                for (int j = 0; j < oi->nmode && !chosen; ++j) {
                    const XRRModeInfo* mi = findMode(resources.res, oi->modes[j]);
                    // A rate of 0 or less accepts any. Otherwise half a hertz of room lets a
                    // request for 60 find a 59.94 mode but not a 50 one. The first match in the
                    // output's own order is taken.
                    if (mi && int(mi->width) == mode.pixelWidth && int(mi->height) == mode.pixelHeight &&
                        (mode.refreshRate <= 0 || std::abs(refreshOf(*mi) - mode.refreshRate) < 0.5))
                        chosen = mi->id;
                }
                XRRFreeOutputInfo(oi);
            }
            if (!chosen) {
                why = "display " + std::to_string(id) + " has no " + std::to_string(mode.pixelWidth) + "x" +
                      std::to_string(mode.pixelHeight) + " mode";
                ok = false;
                break;
            }
            auto& p = plan[m->crtc];
            if (p.mode != chosen) p.changed = true;
            p.mode = chosen;
        }
        // The request itself was sound; what fails from here on is the server's refusal.
        if (ok) code = common::StatusCode::failed;
        if (ok) {
            if (const auto applied = applyPlan(dpy, resources.res, plan, {0, 0}); !applied.ok()) {
                why = applied.message();
                ok = false;
            }
        }
        if (ok && newPrimary) {
            RROutput previous = XRRGetOutputPrimary(dpy, DefaultRootWindow(dpy));
            XRRSetOutputPrimary(dpy, DefaultRootWindow(dpy), newPrimary);
            std::lock_guard guard(state_->mutex);
            // Only the first change is remembered: if the host makes A and later B primary, this
            // still holds the output that was primary before A. ~X11VirtualDisplay gives it back
            // and clears it.
            if (!state_->previousPrimary) state_->previousPrimary = previous;
        }
        // Waits for the answers to the requests that have no reply, such as the screen size and
        // the primary output. An earlier, more precise reason is kept.
        if (trap.check() != 0) {
            code = common::StatusCode::failed;
            if (ok) why = "X error " + trap.text();
            ok = false;
        }
    }
    // Also after a refusal, since some steps may have taken effect by then. Outside the block
    // above, because refresh() takes xMutex itself.
    state_->refresh();
    if (!ok) return Log::warned(kX11DisplaysCategory, {code, "the X server refused the display configuration: " + why});
    return {};
}

std::uint64_t X11Displays::addReconfigurationCallback(Callback callback) {
    std::lock_guard guard(state_->mutex);
    const auto token = state_->nextToken++;
    // Tokens count up from 1, so removing an old token again cannot hit a newer callback.
    state_->callbacks[token] = std::move(callback);
    return token;
}

void X11Displays::removeReconfigurationCallback(std::uint64_t token) {
    std::lock_guard guard(state_->mutex);
    state_->callbacks.erase(token);
}

namespace {

// A monitor of exactly the asked size on an output that nothing else drives.
class X11VirtualDisplay final : public VirtualDisplays::Display {
public:
    X11VirtualDisplay(std::shared_ptr<X11Displays::State> state, RROutput output, RRCrtc crtc, std::string outputName,
                      std::function<void()> onTerminated)
        : state_(std::move(state)),
          output_(output),
          crtc_(crtc),
          outputName_(std::move(outputName)),
          id_(monitorID(outputName_, {})),
          onTerminated_(std::move(onTerminated)) {}

    ~X11VirtualDisplay() override;
    std::uint32_t displayID() const override { return id_; }
    common::Status apply(const VirtualDisplaySettings& settings) override;

private:
    // The caller holds xMutex, has a trap set, and has turned the CRTC off if it showed one of
    // these modes.
    void removeModes(::Display* dpy);

    std::shared_ptr<X11Displays::State> state_;
    RROutput output_;
    RRCrtc crtc_;
    std::string outputName_;
    // refresh() finds the termination handler by this id, so it must equal the one
    // readX11Monitors() derives once the output is lit: the output's name with no EDID.
    std::uint32_t id_;
    std::function<void()> onTerminated_;
    // In the order of the settings; the first is the one shown, the others are only offered on the
    // output.
    std::vector<RRMode> modes_;
    // Set once apply() has lit the output. Until then the handle holds only its reservations, and
    // the destructor has nothing to undo on the server.
    bool online_ = false;
    // The screen's size before this display was added; the destructor does not shrink the screen
    // below it.
    std::pair<int, int> sizeBefore_{0, 0};
};

// A mode of `w` x `h` at `hz` with reduced blanking.
XRRModeInfo* makeModeInfo(const std::string& name, int w, int h, double hz) {
    XRRModeInfo* m = XRRAllocModeInfo(name.c_str(), int(name.size()));
    m->width = unsigned(w);
    m->height = unsigned(h);
    m->hSyncStart = unsigned(w + 48);
    m->hSyncEnd = unsigned(w + 80);
    m->hTotal = unsigned(w + 160);
    m->vSyncStart = unsigned(h + 3);
    m->vSyncEnd = unsigned(h + 9);
    m->vTotal = unsigned(h + 30);
    // The clock that gives `hz` with these totals, the reverse of refreshOf(): 1920x1080 at 60 has
    // totals 2080 x 1110, so 138528000.
    m->dotClock = static_cast<unsigned long>(std::llround(hz * double(m->hTotal) * double(m->vTotal)));
    m->modeFlags = RR_HSyncPositive | RR_VSyncNegative;
    return m;
}

}  // namespace

// Picks and reserves an output and a CRTC but changes nothing on the server; the display appears
// with apply(). The reservation lasts until the handle is destroyed. Null when the server is gone
// or nothing is free.
std::unique_ptr<VirtualDisplays::Display> X11Displays::create(const VirtualDisplayDescriptor& descriptor,
                                                              std::function<void()> onTerminated) {
    std::lock_guard xguard(state_->xMutex);
    ::Display* dpy = state_->connection();
    if (!dpy) return nullptr;
    X11ErrorTrap trap(dpy);
    ScreenResources resources(dpy);
    if (!resources.res) return nullptr;
    std::lock_guard guard(state_->mutex);
    for (int i = 0; i < resources.res->noutput; ++i) {
        const RROutput output = resources.res->outputs[i];
        if (state_->reservedOutputs.count(output)) continue;
        XRROutputInfo* oi = XRRGetOutputInfo(dpy, resources.res, output);
        if (!oi) continue;
        // Free: nothing drives it, and no real monitor's modes are on it.
        bool ours = true;
        for (int j = 0; j < oi->nmode; ++j) {
            const XRRModeInfo* mi = findMode(resources.res, oi->modes[j]);
            // An output still carrying modes from an earlier run can be taken again, even if the
            // server calls it connected. One foreign mode rules that out; an output without modes
            // passes.
            if (!mi || std::string(mi->name, mi->nameLength).rfind(kModePrefix, 0) != 0) ours = false;
        }
        // Disconnected alone is not enough: an output can still be driven after its monitor was
        // unplugged.
        const bool free = oi->crtc == 0 && (oi->connection == RR_Disconnected || ours);
        RRCrtc crtc = 0;
        // The first CRTC this output can use that is idle and not promised to another virtual
        // display. With none, the search goes on with the next output.
        for (int j = 0; free && j < oi->ncrtc && !crtc; ++j) {
            if (state_->reservedCrtcs.count(oi->crtcs[j])) continue;
            if (XRRCrtcInfo* ci = XRRGetCrtcInfo(dpy, resources.res, oi->crtcs[j])) {
                if (ci->noutput == 0 && ci->mode == 0) crtc = oi->crtcs[j];
                XRRFreeCrtcInfo(ci);
            }
        }
        // Copied now, as the text belongs to `oi`, which is freed next.
        const std::string name(oi->name, oi->nameLen);
        XRRFreeOutputInfo(oi);
        if (!crtc) continue;
        state_->reservedOutputs.insert(output);
        state_->reservedCrtcs.insert(crtc);
        state_->virtualNames[monitorID(name, {})] = descriptor.name;
        Log::info(kX11DisplaysCategory, "virtual display \"" + descriptor.name + "\" on output " + name);
        return std::make_unique<X11VirtualDisplay>(state_, output, crtc, name, std::move(onTerminated));
    }
    Log::warn(kX11DisplaysCategory, "X display " + state_->displayName + " has no free output for a virtual display");
    return nullptr;
}

// Creates the modes, lights the output with the first one to the right of the other displays, then
// announces it. It succeeds once per handle; after a refusal the modes are removed again and
// another call starts from the beginning.
common::Status X11VirtualDisplay::apply(const VirtualDisplaySettings& settings) {
    if (settings.modes.empty()) return common::Status::invalidArgument("the virtual display's settings name no mode");
    if (online_) return common::Status::unsupported("the virtual display on " + outputName_ + " already has its modes");
    std::string why;
    bool ok = true;
    {
        std::lock_guard xguard(state_->xMutex);
        ::Display* dpy = state_->connection();
        if (!dpy)
            return Log::warned(kX11DisplaysCategory,
                               common::Status::unavailable("X display " + state_->displayName + " is gone"));
        X11ErrorTrap trap(dpy);
        ScreenResources resources(dpy);
        if (!resources.res) {
            return Log::warned(kX11DisplaysCategory, common::Status::unavailable("X display " + state_->displayName +
                                                                                 " has no screen resources"));
        }
        // Taken before anything grows, for the destructor to go back to.
        sizeBefore_ = screenSize(dpy);
        std::set<std::pair<int, int>> seen;
        for (const auto& wanted : settings.modes) {
            // One mode per size: of 1920x1080 at 60 and again at 30, the first is kept. Entries
            // without a usable size are skipped, and if none is left the call fails below.
            if (wanted.width <= 0 || wanted.height <= 0 || !seen.insert({wanted.width, wanted.height}).second) continue;
            const double hz = wanted.refreshRate > 0 ? wanted.refreshRate : 60;
            // For an output VIRTUAL1 this gives "tolvane-VIRTUAL1-1920x1080@60". The prefix is
            // what create() recognises, and the output's name keeps two virtual displays of one
            // size from sharing a mode, which either would delete when it goes.
            const std::string name = std::string(kModePrefix) + outputName_ + "-" + std::to_string(wanted.width) + "x" +
                                     std::to_string(wanted.height) + "@" + std::to_string(int(std::lround(hz)));
            RRMode mode = 0;
            for (int i = 0; i < resources.res->nmode && !mode; ++i) {
                const auto& mi = resources.res->modes[i];
                // The server refuses a second mode of the same name, so one that is there already
                // is used again.
                if (std::string(mi.name, mi.nameLength) == name) mode = mi.id;  // left by an earlier run
            }
            if (!mode) {
                XRRModeInfo* info = makeModeInfo(name, wanted.width, wanted.height, hz);
                mode = XRRCreateMode(dpy, DefaultRootWindow(dpy), info);
                XRRFreeModeInfo(info);
            }
            if (!mode) continue;
            XRRAddOutputMode(dpy, output_, mode);
            modes_.push_back(mode);
        }
        // Adding a mode to an output has no reply, so a refusal is known only after this wait.
        if (trap.check() != 0 || modes_.empty()) {
            why = "the X server refused the modes: " + trap.text();
            ok = false;
        }
        if (ok) {
            // Fresh resources: they now hold the new modes.
            ScreenResources fresh(dpy);
            auto plan = currentCrtcs(dpy, fresh.res);
            const auto [right, bottom] = extent(plan, fresh.res);
            (void)bottom;
            CrtcPlan p;
            // Past the right edge of all lit CRTCs, so no existing display moves: next to one
            // 1920x1080 monitor it starts at 1920,0.
            p.x = right;
            p.y = 0;
            p.mode = modes_.front();
            p.outputs = {output_};
            p.changed = true;
            // Only this entry is marked as changed; the others just keep the screen large enough.
            plan[crtc_] = p;
            const auto applied = applyPlan(dpy, fresh.res, plan, {0, 0});
            ok = applied.ok() && trap.check() == 0;
            if (!ok) why = applied.ok() ? "X error " + trap.text() : applied.message();
        }
        if (!ok) removeModes(dpy);
        online_ = ok;
    }
    if (!ok) {
        return Log::warned(kX11DisplaysCategory, common::Status::failed("the X server refused the virtual display on " +
                                                                        outputName_ + ": " + why));
    }
    {
        std::lock_guard guard(state_->mutex);
        // Stored only now that the output is lit, and before refresh() announces it. From here on,
        // the display vanishing from the server calls the handler.
        state_->virtualOnline[id_] = onTerminated_;
    }
    state_->refresh();
    return {};
}

void X11VirtualDisplay::removeModes(::Display* dpy) {
    for (RRMode mode : modes_) {
        // Off the output first: the server does not destroy a mode that an output still lists.
        XRRDeleteOutputMode(dpy, output_, mode);
        XRRDestroyMode(dpy, mode);
    }
    modes_.clear();
}

// Undoes apply() and create() in reverse: picture, modes, primary output, then the reservations. A
// server that is gone has nothing left to undo, but the reservations are released all the same.
X11VirtualDisplay::~X11VirtualDisplay() {
    {
        std::lock_guard guard(state_->mutex);
        // Before the display disappears, so that refresh(), here or on the loop, does not take the
        // owner's own removal for a loss and call the handler.
        state_->virtualOnline.erase(id_);
        state_->virtualNames.erase(id_);
    }
    {
        std::lock_guard xguard(state_->xMutex);
        ::Display* dpy = state_->connection();
        if (dpy && online_) {
            X11ErrorTrap trap(dpy);
            ScreenResources resources(dpy);
            const bool wasPrimary = XRRGetOutputPrimary(dpy, DefaultRootWindow(dpy)) == output_;
            if (resources.res) {
                auto plan = currentCrtcs(dpy, resources.res);
                // Without this entry the extent no longer counts the virtual display, so the
                // screen can shrink.
                plan.erase(crtc_);
                // Turned off by hand, because applyPlan() does not touch CRTCs missing from its
                // plan. It has to come first: the server does not shrink the screen below a lit
                // CRTC, nor remove a mode in use.
                XRRSetCrtcConfig(dpy, resources.res, crtc_, CurrentTime, 0, 0, 0, RR_Rotate_0, nullptr, 0);
                // With a 1920x1080 monitor beside the virtual display, the 3840x1080 screen goes
                // back to 1920x1080. A destructor has nobody to report to, so a refusal just
                // leaves the screen larger.
                applyPlan(dpy, resources.res, plan, sizeBefore_).ignore();
            }
            removeModes(dpy);
            if (wasPrimary) {
                unsigned long previous = 0;
                {
                    std::lock_guard guard(state_->mutex);
                    previous = state_->previousPrimary;
                    // Cleared so that configure() remembers afresh the next time it changes the
                    // primary output. The lock has its own block because it is taken again below
                    // and is not recursive.
                    state_->previousPrimary = 0;
                }
                // 0 is a proper value here: it leaves the screen without a primary output, as it
                // was before.
                XRRSetOutputPrimary(dpy, DefaultRootWindow(dpy), previous);
            }
            if (trap.check() != 0) Log::warn(kX11DisplaysCategory, "removing the virtual display on " + outputName_ + ": " + trap.text());
        }
        std::lock_guard guard(state_->mutex);
        // Released last, and still under xMutex, so that create() cannot hand out the output while
        // it is being taken down.
        state_->reservedOutputs.erase(output_);
        state_->reservedCrtcs.erase(crtc_);
    }
    // After both locks are let go. A handle that was never lit changed no monitor, so there is
    // nothing to read again.
    if (online_) state_->refresh();
}

}  // namespace tolvane::platform
