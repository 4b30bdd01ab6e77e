/*
 * Tries chooseDesktop() on hand-made probes, so no compositor, bus or X server is needed. Four
 * functions describe typical sessions, and with() alters a copy of one to make each case. The
 * tests check the backend and display chosen, the exact KWin wording, and that a Wayland session
 * does not fall back to XWayland; the last test covers waylandSocketPath(), which does read the
 * environment.
 */
#include "Platform/linux/compose/WaylandDesktop.h"

#include <gtest/gtest.h>

namespace tolvane::platform {
namespace {

// XWayland's display and the portal are both present, so choosing Mutter shows that it is
// preferred to them.
DesktopProbe gnome() {
    DesktopProbe p;
    p.sessionType = "wayland";
    p.waylandDisplay = "wayland-0";
    p.waylandAnswers = true;
    p.xDisplay = ":0";  // XWayland
    p.mutterScreenCast = p.mutterRemoteDesktop = p.mutterDisplayConfig = true;
    p.portalScreenCast = true;
    return p;
}

// The portal is left out, so taking away sway's IPC leads to none; cases that want the portal
// switch it on themselves.
DesktopProbe sway() {
    DesktopProbe p;
    p.sessionType = "wayland";
    p.waylandDisplay = "wayland-1";
    p.waylandAnswers = true;
    p.xDisplay = ":1";
    p.swayIpcAnswers = true;
    p.wlrScreencopy = true;
    return p;
}

// Both of KWin's globals and the portal are offered. Clearing kwinScreencast turns this into the
// refused program, while kwinOutputs keeps it recognisable as KWin.
DesktopProbe plasma() {
    DesktopProbe p;
    p.sessionType = "wayland";
    p.waylandDisplay = "wayland-0";
    p.waylandAnswers = true;
    p.xDisplay = ":0";
    p.kwinOutputs = p.kwinScreencast = true;
    p.portalScreenCast = true;
    return p;
}

DesktopProbe xorg() {
    DesktopProbe p;
    p.sessionType = "x11";
    p.xDisplay = ":0";
    return p;
}

// The probe is taken by value, so a change made for one case cannot reach another. Returning the
// copy lets it be used directly inside the tables below.
template <typename F>
DesktopProbe with(DesktopProbe p, F change) {
    change(p);
    return p;
}

TEST(WaylandDesktopTest, ChoosesTheBackendOfTheSession) {
    struct Case {
        const char* name;
        DesktopProbe probe;
        DesktopBackend backend;
        const char* display;
    };
    // Each row gives the expected backend and the display it streams, which is empty when the
    // backend is none.
    const Case cases[] = {
        {"GNOME with XWayland", gnome(), DesktopBackend::mutter, "wayland-0"},
        {"sway with XWayland", sway(), DesktopBackend::wlroots, "wayland-1"},
        {"X session", xorg(), DesktopBackend::x11, ":0"},
        // KDE Plasma is KWin's whichever way the picture comes.
        {"KDE Plasma allowing this program its screen casts, the portal serving", plasma(), DesktopBackend::kwin,
         "wayland-0"},
        {"KDE Plasma allowing this program, TOLVANE_DESKTOP=kwin",
         with(plasma(), [](auto& p) { p.forced = DesktopOverride::kwin; }), DesktopBackend::kwin, "wayland-0"},
        {"KDE Plasma allowing this program, no portal", with(plasma(), [](auto& p) { p.portalScreenCast = false; }),
         DesktopBackend::kwin, "wayland-0"},
        {"KDE Plasma refusing this program, portal left", with(plasma(), [](auto& p) { p.kwinScreencast = false; }),
         DesktopBackend::kwin, "wayland-0"},
        {"KDE Plasma refusing this program, no portal",
         with(plasma(), [](auto& p) { p.kwinScreencast = p.portalScreenCast = false; }), DesktopBackend::kwin,
         "wayland-0"},
        {"X display without a session type", with(DesktopProbe{}, [](auto& p) { p.xDisplay = ":3"; }),
         DesktopBackend::x11, ":3"},
        {"nothing at all", DesktopProbe{}, DesktopBackend::none, ""},
        {"GNOME missing one service, portal left",
         with(gnome(), [](auto& p) { p.mutterRemoteDesktop = false; }), DesktopBackend::portal, "wayland-0"},
        {"other compositor with the portal",
         with(sway(), [](auto& p) { p.wlrScreencopy = p.swayIpcAnswers = false; p.portalScreenCast = true; }),
         DesktopBackend::portal, "wayland-1"},
        {"screencopy but sway's IPC silent", with(sway(), [](auto& p) { p.swayIpcAnswers = false; }),
         DesktopBackend::none, ""},
        {"XWayland present, compositor offers nothing",
         with(sway(), [](auto& p) { p.wlrScreencopy = p.swayIpcAnswers = false; }), DesktopBackend::none, ""},
        {"Wayland session whose socket does not answer", with(gnome(), [](auto& p) { p.waylandAnswers = false; }),
         DesktopBackend::none, ""},
        {"Wayland session type without WAYLAND_DISPLAY",
         with(gnome(), [](auto& p) { p.waylandDisplay.reset(); p.waylandAnswers = false; }), DesktopBackend::none, ""},
        {"WAYLAND_DISPLAY without a session type", with(gnome(), [](auto& p) { p.sessionType.reset(); }),
         DesktopBackend::mutter, "wayland-0"},
        {"stale WAYLAND_DISPLAY on an X session",
         with(xorg(), [](auto& p) { p.waylandDisplay = "wayland-0"; }), DesktopBackend::x11, ":0"},
        {"--x-display on GNOME", with(gnome(), [](auto& p) { p.forced = DesktopOverride::x11; }), DesktopBackend::x11,
         ":0"},
        {"--x-display without a name", with(gnome(), [](auto& p) { p.forced = DesktopOverride::x11; p.xDisplay.reset(); }),
         DesktopBackend::none, ""},
        {"--wayland-display on an X session",
         with(xorg(), [](auto& p) {
             // The session type is still "x11" here, so only the override makes this a Wayland
             // session; without it the row would give X11 on ":0".
             p.forced = DesktopOverride::wayland;
             p.waylandDisplay = "wayland-5";
             p.waylandAnswers = p.wlrScreencopy = p.swayIpcAnswers = true;
         }),
         DesktopBackend::wlroots, "wayland-5"},
    };
    for (const auto& c : cases) {
        // Names the row in any failure message, since all rows share the same expectations.
        SCOPED_TRACE(c.name);
        const auto choice = chooseDesktop(c.probe);
        EXPECT_EQ(choice.backend, c.backend) << choice.reason;
        EXPECT_EQ(choice.display, c.display);
        EXPECT_FALSE(choice.reason.empty());
    }
}

// The four rows are the combinations of KWin offering or refusing its casts with the portal
// serving or not. Whole sentences are compared, so a changed word or separator in chooseDesktop()
// has to be changed here too.
TEST(WaylandDesktopTest, SaysWhyKWinIsOrIsNotUsed) {
    struct Case {
        const char* name;
        DesktopProbe probe;
        const char* reason;
    };
    const Case cases[] = {
        {"allowed, the portal serving", plasma(),
         "Wayland session wayland-0 where KWin offers this program its screen casts (the ScreenCast portal if they "
         "give no picture), KWin's outputs, input and clipboard"},
        {"allowed, no portal", with(plasma(), [](auto& p) { p.portalScreenCast = false; }),
         "Wayland session wayland-0 where KWin offers this program its screen casts (no ScreenCast portal to fall "
         "back to), KWin's outputs, input and clipboard"},
        {"refused, portal left", with(plasma(), [](auto& p) { p.kwinScreencast = false; }),
         "Wayland session wayland-0: KWin does not allow this program its screen-cast protocol (the desktop file's "
         "X-KDE-Wayland-Interfaces); the picture through the ScreenCast portal, KWin's outputs, input and clipboard"},
        {"refused, no portal", with(plasma(), [](auto& p) { p.kwinScreencast = p.portalScreenCast = false; }),
         "Wayland session wayland-0: KWin does not allow this program its screen-cast protocol (the desktop file's "
         "X-KDE-Wayland-Interfaces); no ScreenCast portal serves, KWin's outputs, input and clipboard"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto choice = chooseDesktop(c.probe);
        EXPECT_EQ(choice.reason, c.reason);
        // People are told only when KWin refuses this copy; the family
        // hears whether the portal serves.
        EXPECT_EQ(choice.refusal.empty(), c.probe.kwinScreencast) << choice.refusal;
        EXPECT_EQ(choice.screenCastPortal, c.probe.portalScreenCast);
    }
    // GNOME's probe has kwinScreencast false as well, yet nothing is refused: the text is set only
    // once kwinOutputs has shown the compositor to be KWin.
    EXPECT_TRUE(chooseDesktop(gnome()).refusal.empty());
}

TEST(WaylandDesktopTest, AWaylandSessionNeverStreamsXWayland) {
    // Every combination of what the compositor and the bus offer: with a
    // Wayland session and XWayland's DISPLAY set, X11 is never the choice,
    // and the reason says so whenever nothing else serves.
    for (int bits = 0; bits < 256; ++bits) {
        // Each bit of the counter becomes one flag, so 0 to 255 covers all 256 combinations. For
        // example, 67 is 64 + 2 + 1: KWin's outputs with two of Mutter's three services, which
        // gives kwin. 48 is 32 + 16, screencopy with sway's IPC, which gives wlroots, and 16 alone
        // gives none.
        auto p = gnome();
        p.mutterScreenCast = bits & 1;
        p.mutterRemoteDesktop = bits & 2;
        p.mutterDisplayConfig = bits & 4;
        p.portalScreenCast = bits & 8;
        p.wlrScreencopy = bits & 16;
        p.swayIpcAnswers = bits & 32;
        p.kwinOutputs = bits & 64;
        p.kwinScreencast = bits & 128;
        const auto choice = chooseDesktop(p);
        // Prints the number of the failing combination, from which its flags can be read back.
        SCOPED_TRACE(bits);
        EXPECT_NE(choice.backend, DesktopBackend::x11);
        if (choice.backend == DesktopBackend::none) {
            // gnome() sets the X display to ":0", and this loop leaves it so, which is why the
            // name can be written out here.
            EXPECT_NE(choice.reason.find("XWayland's :0 is not streamed"), std::string::npos) << choice.reason;
        }
    }
}

TEST(WaylandDesktopTest, PlacesTheWaylandSocket) {
    // The variable belongs to the whole process, so the calls below depend on their order: the
    // first needs it set and the last needs it gone.
    setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
    EXPECT_EQ(waylandSocketPath("wayland-0"), "/run/user/1000/wayland-0");
    EXPECT_EQ(waylandSocketPath("/tmp/w/socket"), "/tmp/w/socket");
    // An empty name is turned down before the directory is looked up; otherwise the result would
    // be the directory itself with a slash.
    EXPECT_EQ(waylandSocketPath(""), std::nullopt);
    unsetenv("XDG_RUNTIME_DIR");
    // The same name that was placed above has no place now, and the function returns nothing
    // instead of guessing a directory.
    EXPECT_EQ(waylandSocketPath("wayland-0"), std::nullopt);
}

}  // namespace
}  // namespace tolvane::platform
