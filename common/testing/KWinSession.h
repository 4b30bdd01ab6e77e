#pragma once
// A private KDE Plasma compositor for tests: a session bus of its own,
// PipeWire and WirePlumber (PipeWireSession), and KWin's virtual backend
// (headless, software rendering) with one output of the asked size, all on a
// runtime folder of their own; stopped when the object goes.
//
// KWin runs as a copy of its program in the session's folder (still named
// kwin_wayland, which its platform plugin insists on): the installed one may
// carry a file capability that a process without it cannot take on. KWin
// offers its restricted protocols (screen casts, fake input) only to
// programs a desktop file allows: `allowed` writes such files into the
// session's XDG_DATA_HOME; `permissionChecks` false turns the checks off.
// Tests that need one skip when kwin_wayland, pipewire or wireplumber is
// missing. KWin's output is kept (output()); TOLVANE_KWIN_LOG=<file> keeps
// it there instead, with KWin's debug lines.
//
// With `lockScreen`, KWin runs its screen locker (kscreenlocker): its greeter,
// a child of KWin, checks passwords through PAM, which pam_wrapper (preloaded
// into KWin and so into the greeter) points at service files of the
// session's own, where pam_matrix takes `lockPassword` for this user.
//
// KWin composites with OpenGL on llvmpipe here, but the virtual backend of
// KWin 5.27 never tells its screen casts of an output that the output was
// painted (only its DRM and nested-Wayland outputs do), so they negotiate a
// stream and send no picture; its X11-windowed backend (in Xvfb) does not
// either, and it refuses virtual outputs ("Could not find output"). Nested
// in another Wayland compositor (KWin's Wayland backend, in a headless
// Mutter or another KWin) the inner KWin opens no render node (it looks for
// /dev/dri/renderD128 alone, which a machine without a GPU lacks), composites
// with QPainter, and crashes in gbm_bo_create (a null device) as soon as a
// cast of an output is asked for; with that call kept from crashing it
// negotiates the stream and still sends nothing, as only its OpenGL outputs
// tell casts of their paints. Casts of a window do send pictures. A cast of
// an output with the pointer embedded crashes the virtual KWin as soon as the
// pointer moves: outside its DRM backend, KWin copies the output for it from
// whatever framebuffer is bound, and outside a frame none is.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/CompositorSession.h"

namespace common::testing {

class KWinSession final : public CompositorSession {
public:
    struct Allowed {
        std::string executable;               // an absolute path
        std::vector<std::string> interfaces;  // X-KDE-Wayland-Interfaces
    };
    struct Options {
        int width = 1920;
        int height = 1080;
        int outputs = 1;  // side by side, each of that size
        bool permissionChecks = false;
        std::vector<Allowed> allowed{};
        // KWin's screen locker is on (org.freedesktop.ScreenSaver's Lock
        // locks); its greeter accepts `lockPassword` for this user alone
        // (through pam_wrapper's pam_matrix, never this machine's accounts).
        bool lockScreen = false;
        std::string lockPassword = "open sesame";
    };

    // Starts the session; nothing when it cannot (the reason in `error`).
    static std::unique_ptr<KWinSession> start(const Options& options, std::string* error = nullptr);

    // Kills KWin (SIGKILL): for tests of what dies.
    void killKWin() { killCompositor(); }
    // Kills KWin and starts it again on its socket, as Plasma's wrapper
    // restarts a KWin that crashed: for tests of a KWin that restarts.
    bool restartKWin(std::string& why) { return restartCompositor(why); }
    // What KWin wrote to its standard output and error so far, all its runs
    // (its debug lines too where TOLVANE_KWIN_LOG asks for them, which then
    // names the file).
    std::string output() const;

    static bool available();
    // Whether the screen locker's greeter can run here (its Qt Wayland
    // platform, Plasma's lock screen and pam_wrapper); the reason when not.
    static bool lockScreenAvailable(std::string* why = nullptr);

private:
    KWinSession() = default;
    std::filesystem::path log_;
};

}  // namespace common::testing
