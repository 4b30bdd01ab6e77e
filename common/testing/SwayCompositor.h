#pragma once
// A private headless sway for tests: wlroots' headless backend with the
// software renderer, no input devices and no XWayland, one output
// (HEADLESS-1) at the asked size, its Wayland and IPC sockets in a runtime
// folder of its own; stopped when the object goes. sway will not run as
// root, so as root it runs inside a user namespace of its own as uid 1000
// (unshare). Tests that need one skip when sway or unshare is missing.

#include <memory>
#include <string>

#include "common/Process.h"
#include "common/testing/TempDir.h"

namespace common::testing {

class SwayCompositor {
public:
    struct Options {
        Options() = default;
        Options(int w, int h, std::string layout = {}) : width(w), height(h), keyboardLayout(std::move(layout)) {}
        int width = 1920;
        int height = 1080;
        // The XKB layout sway gives its keyboards ("de"); empty: its default.
        std::string keyboardLayout;
    };

    // Starts sway; nothing when it cannot (the reason in `error`).
    static std::unique_ptr<SwayCompositor> start(const Options& options, std::string* error = nullptr);
    ~SwayCompositor();
    SwayCompositor(const SwayCompositor&) = delete;
    SwayCompositor& operator=(const SwayCompositor&) = delete;

    // The Wayland socket's absolute path (for WAYLAND_DISPLAY or wl_display_connect).
    const std::string& waylandDisplay() const { return wayland_; }
    // sway's IPC socket (for SWAYSOCK).
    const std::string& ipcSocket() const { return ipc_; }
    // Kills sway (SIGKILL) and reaps it: for tests of a compositor that dies.
    void kill();

    static bool available();

private:
    SwayCompositor() = default;

    TempDir dir_;
    std::unique_ptr<Subprocess> process_;
    std::string wayland_;
    std::string ipc_;
};

}  // namespace common::testing
