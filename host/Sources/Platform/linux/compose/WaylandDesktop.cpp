/*
 * Finds out what desktop is running and picks the backend that streams it. probeDesktop() fills a
 * DesktopProbe from the environment, then from the Wayland registry, sway's socket and the session
 * bus, stopping early when the later answers could not matter. chooseDesktop() turns that probe
 * into a backend, a display and a reason without touching the system, so the order of its checks
 * is the order of preference. A probe that fails leaves its flag false, which reads the same as a
 * service that is not there.
 */
#include "Platform/linux/compose/WaylandDesktop.h"
#include "Platform/linux/shared/WaylandConnection.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstring>

#include "Platform/linux/mutter/MutterRemoteDesktop.h"
#include "Platform/linux/shared/SdBus.h"
#include "common/Files.h"

namespace tolvane::platform {

namespace {

// A variable set to the empty string counts as not set.
bool has(const std::optional<std::string>& value) {
    return value && !value->empty();
}

// Connects and hangs up at once without sending anything. A socket file left behind by a process
// that has ended refuses the connection, so the file's existence alone is not enough.
bool socketAnswers(const std::string& path) {
    sockaddr_un address{};
    // The >= keeps one byte for the terminating zero, which the zeroed address already holds: with
    // Linux's 108-byte sun_path, the longest path taken is 107 bytes.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

// NameHasOwner only asks the bus daemon and does not start the service. A failed call or an
// unreadable reply counts as not owned.
bool nameOwned(sd_bus* bus, const char* name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // sd-bus writes a "b" value into an int; a C++ bool here would be overrun.
    int owned = 0;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", &error, &reply, "s", name) >= 0) {
        if (sd_bus_message_read(reply, "b", &owned) < 0) owned = 0;
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return owned != 0;
}

// Whether the portal can be started on demand, when nobody owns it yet.
bool nameActivatable(sd_bus* bus, const char* name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    bool found = false;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ListActivatableNames", &error, &reply, "") >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "s") >= 0) {
        // The string read into `each` belongs to the reply, so it has to be compared before the
        // reply is released below. Reading returns 0 at the end of the array, which ends the loop.
        const char* each = nullptr;
        while (sd_bus_message_read(reply, "s", &each) > 0) found = found || std::strcmp(each, name) == 0;
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return found;
}

// Without a session bus all four flags stay false, and a Wayland session can then only be served
// as KWin or wlroots. Mutter's names must already be owned, while for the portal being startable
// is enough.
void probeBus(DesktopProbe& probe) {
    sdbus::Bus owned = sdbus::open(sdbus::Which::session, std::nullopt).valueOr(nullptr);
    if (sd_bus* bus = owned.get()) {
        probe.mutterScreenCast = nameOwned(bus, mutter::kScreenCast);
        probe.mutterRemoteDesktop = nameOwned(bus, mutter::kRemoteDesktop);
        probe.mutterDisplayConfig = nameOwned(bus, "org.gnome.Mutter.DisplayConfig");
        probe.portalScreenCast = nameOwned(bus, "org.freedesktop.portal.Desktop") ||
                                 nameActivatable(bus, "org.freedesktop.portal.Desktop");
    }
}

// Runs once for each global the compositor announces. It only notes the names and binds nothing;
// flags are set and never cleared, so the order of the announcements does not matter.
void onGlobal(void* data, wl_registry*, std::uint32_t, const char* interface, std::uint32_t) {
    auto* probe = static_cast<DesktopProbe*>(data);
    if (std::strcmp(interface, "zwlr_screencopy_manager_v1") == 0) probe->wlrScreencopy = true;
    if (std::strcmp(interface, "kde_output_device_v2") == 0) probe->kwinOutputs = true;
    if (std::strcmp(interface, "zkde_screencast_unstable_v1") == 0) probe->kwinScreencast = true;
}

// libwayland calls this entry when a global goes away, so the listener needs a function here even
// though a single probe has no use for the event.
void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}

void probeWayland(DesktopProbe& probe) {
    if (!has(probe.waylandDisplay)) return;
    wl_display* display = connectWayland(*probe.waylandDisplay);
    if (!display) return;
    // Accepting the connection is what counts as answering; the globals seen below decide only
    // which backend fits.
    probe.waylandAnswers = true;
    static const wl_registry_listener listener{&onGlobal, &onGlobalRemove};
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &listener, &probe);
    // Globals arrive as events. The round trip waits until the compositor has handled the registry
    // request and runs onGlobal() for each one; without it the flags would still be false when the
    // registry is destroyed.
    wl_display_roundtrip(display);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
}

}  // namespace

const char* desktopBackendName(DesktopBackend backend) {
    switch (backend) {
        case DesktopBackend::x11: return "X11";
        case DesktopBackend::mutter: return "GNOME (Mutter)";
        case DesktopBackend::wlroots: return "wlroots (sway)";
        case DesktopBackend::kwin: return "KDE Plasma (KWin)";
        case DesktopBackend::portal: return "the ScreenCast portal";
        case DesktopBackend::none: return "none";
    }
    // Reached only for a value outside the enumerators, since the switch returns for each of them.
    return "none";
}

// The first match wins: a forced X display, an X session, then on Wayland Mutter, KWin, wlroots
// and the portal. The portal comes last because GNOME and Plasma may offer it as well and would
// otherwise be taken for an unknown compositor.
DesktopChoice chooseDesktop(const DesktopProbe& probe) {
    const std::string x = probe.xDisplay.value_or("");
    const std::string wayland = probe.waylandDisplay.value_or("");
    if (probe.forced == DesktopOverride::x11) {
        if (x.empty()) return {DesktopBackend::none, "--x-display names no X display", ""};
        return {DesktopBackend::x11, "X display " + x + " named on the command line", x};
    }
    // WAYLAND_DISPLAY alone is enough when the session type is unset, but not when it says "x11",
    // where the variable may be stale. Forcing Wayland or KWin overrides even that session type.
    const bool waylandSession = probe.forced == DesktopOverride::wayland || probe.forced == DesktopOverride::kwin ||
                                probe.sessionType == "wayland" ||
                                (!wayland.empty() && probe.sessionType != "x11");
    if (!waylandSession) {
        if (x.empty()) return {DesktopBackend::none, "neither an X nor a Wayland display is set", ""};
        return {DesktopBackend::x11, "X session on " + x, x};
    }
    // From here on it is a Wayland session: XWayland's DISPLAY, when there is
    // one, shows only the X programs and is never streamed.
    const std::string xwayland = x.empty() ? "" : " (XWayland's " + x + " is not streamed)";
    if (wayland.empty()) return {DesktopBackend::none, "Wayland session without WAYLAND_DISPLAY" + xwayland, ""};
    if (!probe.waylandAnswers) {
        return {DesktopBackend::none, "Wayland display " + wayland + " does not answer" + xwayland, ""};
    }
    // All three services are required. With RemoteDesktop missing, for example, GNOME falls
    // through to the portal if that serves, else to none.
    if (probe.mutterScreenCast && probe.mutterRemoteDesktop && probe.mutterDisplayConfig) {
        return {DesktopBackend::mutter, "Wayland session " + wayland + " with Mutter's screen-cast and display services",
                wayland};
    }
    // KDE Plasma: KWin's outputs, fake input and clipboard whichever way
    // the picture comes. KWin shows its screen-cast protocol only to
    // programs whose desktop file lists it: a copy neither installed from
    // the package nor started by the run command (which installs a desktop
    // file for this user) is refused it and takes the portal's picture.
    static const std::string kwinRefusal =
        "KDE Plasma shares its screen, keyboard and mouse without asking only with programs a desktop file lists "
        "(the package's, or the one scripts/run-host.sh installs for a build), and this copy has none. Install the "
        "package, or start this build with scripts/run-host.sh, to use them without the desktop's dialogs.";
    // kwinOutputs identifies the compositor, and kwinScreencast only says whether this program may
    // use its casts, so a refusal still returns the kwin backend.
    if (probe.kwinOutputs) {
        DesktopChoice choice{DesktopBackend::kwin, "Wayland session " + wayland, wayland};
        choice.screenCastPortal = probe.portalScreenCast;
        if (probe.kwinScreencast) {
            choice.reason += " where KWin offers this program its screen casts" +
                             std::string(probe.portalScreenCast ? " (the ScreenCast portal if they give no picture)"
                                                                : " (no ScreenCast portal to fall back to)");
        } else {
            choice.refusal = kwinRefusal;
            choice.reason += ": KWin does not allow this program its screen-cast protocol (the desktop file's "
                             "X-KDE-Wayland-Interfaces); " +
                             std::string(probe.portalScreenCast ? "the picture through the ScreenCast portal"
                                                                : "no ScreenCast portal serves");
        }
        choice.reason += ", KWin's outputs, input and clipboard";
        return choice;
    }
    // Both are needed: screencopy without sway's IPC goes on to the portal, or to none.
    if (probe.wlrScreencopy && probe.swayIpcAnswers) {
        return {DesktopBackend::wlroots, "Wayland session " + wayland + " offers wlr-screencopy and sway's IPC", wayland};
    }
    if (probe.portalScreenCast) {
        return {DesktopBackend::portal, "Wayland session " + wayland + " with only the ScreenCast portal" + xwayland,
                wayland};
    }
    // If screencopy was offered here, sway's IPC must be the missing half, because both together
    // have already returned above.
    const std::string missing = probe.wlrScreencopy
                                    ? "sway's IPC (SWAYSOCK) does not answer"
                                    : "neither Mutter's services, wlr-screencopy nor the ScreenCast portal";
    return {DesktopBackend::none, "Wayland session " + wayland + ": " + missing + xwayland, ""};
}

// A relative name is placed in XDG_RUNTIME_DIR and an absolute path is returned as it is, without
// needing that variable. Whether the socket exists is not checked.
std::optional<std::string> waylandSocketPath(const std::string& display) {
    if (display.empty()) return std::nullopt;
    if (display.front() == '/') return display;
    const auto runtime = common::environment("XDG_RUNTIME_DIR");
    if (!has(runtime)) return std::nullopt;
    return *runtime + "/" + display;
}

DesktopProbe probeDesktop() {
    DesktopProbe probe;
    const auto forced = common::environment("TOLVANE_DESKTOP");
    // Any other value, like an unset variable, leaves the override at none.
    if (forced == "x11") probe.forced = DesktopOverride::x11;
    if (forced == "wayland") probe.forced = DesktopOverride::wayland;
    if (forced == "kwin") probe.forced = DesktopOverride::kwin;
    probe.sessionType = common::environment("XDG_SESSION_TYPE");
    probe.waylandDisplay = common::environment("WAYLAND_DISPLAY");
    probe.xDisplay = common::environment("DISPLAY");
    if (!has(probe.waylandDisplay)) probe.waylandDisplay.reset();
    if (!has(probe.xDisplay)) probe.xDisplay.reset();
    // A forced X display is decided from its name alone, so neither the compositor nor the bus is
    // contacted.
    if (probe.forced == DesktopOverride::x11) return probe;
    probeWayland(probe);
    // Without an answering compositor chooseDesktop() ends at X11 or none whatever the bus offers,
    // so the remaining probes are skipped.
    if (!probe.waylandAnswers) return probe;
    if (const auto sway = common::environment("SWAYSOCK"); has(sway)) probe.swayIpcAnswers = socketAnswers(*sway);
    probeBus(probe);
    return probe;
}

}  // namespace tolvane::platform
