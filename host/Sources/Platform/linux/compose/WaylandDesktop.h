#pragma once
// Which desktop the host streams, decided once at start. On a Wayland
// session the picture comes from the compositor: GNOME's Mutter through its
// own screen-cast and display services, KDE Plasma's KWin through its own
// screen-cast protocol (offered only to programs its desktop file allows; the
// ScreenCast portal where KWin refuses it or its casts give no picture, with
// KWin's outputs, fake input and clipboard either way), a wlroots compositor
// (sway) through its screen-copy protocol and IPC, another compositor through
// the desktop portal; a Wayland session never falls back to
// XWayland's root window, which shows only the X programs. The X display is
// streamed only on an X session (or when "--x-display" asks for it).
//
// chooseDesktop() is the decision alone, from what probeDesktop() found, so
// that every combination can be tried without a desktop.

#include <optional>
#include <string>

namespace tolvane::platform {

enum class DesktopBackend {
    x11,      // the X display (DISPLAY)
    mutter,   // GNOME on Wayland: org.gnome.Mutter.ScreenCast / RemoteDesktop / DisplayConfig
    wlroots,  // sway and other wlroots compositors: wlr-screencopy and sway's IPC
    kwin,     // KDE Plasma on Wayland: zkde_screencast_unstable_v1, fake input, kde_output_device_v2
    portal,   // another Wayland compositor: the desktop portal's ScreenCast (and RemoteDesktop)
    none,     // no desktop to stream
};

const char* desktopBackendName(DesktopBackend backend);

// What the host asked for on its command line (or through the
// TOLVANE_DESKTOP setting): "--x-display" forces X11, "--wayland-display"
// forces Wayland; TOLVANE_DESKTOP=kwin forces Wayland too (KWin's own screen
// casts are KDE Plasma's default picture).
enum class DesktopOverride { none, x11, wayland, kwin };

// What was found at start.
struct DesktopProbe {
    DesktopOverride forced = DesktopOverride::none;
    std::optional<std::string> sessionType;     // XDG_SESSION_TYPE
    std::optional<std::string> waylandDisplay;  // WAYLAND_DISPLAY (or the flag's name)
    bool waylandAnswers = false;                // its socket accepted a client
    std::optional<std::string> xDisplay;        // DISPLAY (or "--x-display")
    // Names owned on the session bus.
    bool mutterScreenCast = false;
    bool mutterRemoteDesktop = false;
    bool mutterDisplayConfig = false;
    bool portalScreenCast = false;
    // The compositor's own offers.
    bool swayIpcAnswers = false;  // SWAYSOCK accepted a client
    bool wlrScreencopy = false;   // zwlr_screencopy_manager_v1 is a global
    bool kwinOutputs = false;     // kde_output_device_v2 is a global: the compositor is KWin
    bool kwinScreencast = false;  // zkde_screencast_unstable_v1 is a global offered to this program
    bool operator==(const DesktopProbe&) const = default;
};

struct DesktopChoice {
    DesktopBackend backend = DesktopBackend::none;
    // One line for the log: why this backend.
    std::string reason;
    // The display it streams (":0", "wayland-0"); empty with none.
    std::string display;
    // For people: the desktop refuses this program what it offers programs
    // it allows (ScreenCaptureAccess::refusal); else empty.
    std::string refusal{};
    // The ScreenCast portal serves this session (KWin's picture falls back
    // to it).
    bool screenCastPortal = false;
};

DesktopChoice chooseDesktop(const DesktopProbe& probe);

// Looks at the environment, the user's session bus and the Wayland compositor.
DesktopProbe probeDesktop();

// The Wayland socket's path for `display` ("wayland-0" in XDG_RUNTIME_DIR,
// or an absolute path); nothing when it cannot be placed.
std::optional<std::string> waylandSocketPath(const std::string& display);

}  // namespace tolvane::platform
