#pragma once
// A private GNOME Shell for tests: GNOME Shell nested in an X server of its
// own (Xvfb, software rendering), on a session bus, PipeWire and WirePlumber
// of its own (CompositorSession), beside a private system bus where
// python3-dbusmock serves logind (with a session "c1" on seat0 that the
// shell takes as its own) and GDM's display manager. The shell runs in a
// mount namespace of its own whose /run/systemd is a private tmpfs with a
// "seats" folder, so that it believes it can lock the screen: with all of
// that its lock screen and its session modes behave as on a desktop
// (unlike a headless shell, which never inhibits remote access).
//
// Extensions given in the options are copied into the session's user
// extensions folder and enabled in the shell's settings (a keyfile of the
// session's own); the shell starts in the "user" mode, or in the "gdm" mode
// GDM runs for its login screen.
//
// The shell runs as a unit of the user's service manager, as GNOME's session
// runs it: in a control group of its own (in a control-group namespace), the
// service manager mocked on the session bus, so that it asks for the input
// method's unit instead of forking ibus-daemon itself (GNOME Shell 43 runs
// JavaScript in that forked child, which hangs when another thread held a
// lock at the fork, and the shell's start with it). When the machine gives
// no control group the shell runs without one, and says so.
//
// The start waits (45 s at most) for the word of an extension of the tests'
// own, enabled beside the others, that the shell's start is complete; a
// start that does not complete is reported at once on standard error with
// the shell's last lines, and tried again (three times at most); a session
// that does not start says why with those lines. The shell's output is kept
// (output()). When the session goes, every process of the shell's control
// group goes with it.
//
// Needs root (for the mount namespace and the control group), gnome-shell,
// Xvfb, unshare, python3-dbusmock (run with /usr/bin/python3), pipewire and
// wireplumber; a session that cannot start says why, naming GNOME Shell.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/CompositorSession.h"
#include "common/testing/DBusDaemon.h"
#include "common/testing/XServer.h"

namespace common::testing {

namespace gnomeshell {
class ShellGroup;
}

class GnomeShellSession final : public CompositorSession {
public:
    enum class Mode { user, gdm };
    struct Options {
        int width = 1280;
        int height = 800;
        Mode mode = Mode::user;
        // Extension folders (each named by its uuid) installed and enabled.
        std::vector<std::filesystem::path> extensions;
        // Extension folders installed and left off.
        std::vector<std::filesystem::path> installedOnly;
        // Runs once the session's folders exist, before the shell starts,
        // with the session user's environment (userEnvironment()): what a
        // user installed before logging in. False (and `why`) stops the start.
        std::function<bool(const std::vector<std::string>& userEnvironment, std::string& why)> beforeStart;
    };

    static std::unique_ptr<GnomeShellSession> start(const Options& options, std::string* error = nullptr);
    ~GnomeShellSession() override;

    // The private system bus, where logind and the display manager are mocked.
    const std::string& systemBusAddress() const { return systemBus_->address(); }
    // The X server the shell is nested in.
    const std::string& xDisplay() const { return x_->displayName(); }
    // The user's folder of extensions (under the session's XDG_DATA_HOME).
    std::filesystem::path extensionsFolder() const;
    // The session user's environment for a settings tool of this session
    // (its XDG folders, HOME, and the keyfile settings backend the shell
    // reads): "NAME=value" entries.
    std::vector<std::string> userEnvironment() const;
    // The shell's settings file (the keyfile backend's).
    std::filesystem::path settingsFile() const;
    // What the shell has written so far (its own lines and its extensions' log()).
    std::string output() const;
    // Starts a program in the session with the shell's environment.
    std::unique_ptr<Subprocess> spawnClient(std::vector<std::string> argv, std::string* error,
                                            const std::vector<std::string>& extra = {});

    // The folder of the host's own shell extension in the source tree.
    static std::filesystem::path hostExtension();

    // Whether everything it needs is here; the reason when not.
    static bool available(std::string* why = nullptr);

private:
    GnomeShellSession() = default;
    std::vector<std::string> shellEnvironment() const;
    bool startShell(const Options& options, std::string& why);
    // Kills the shell and every process of its control group.
    void stopShell();

    std::unique_ptr<XServer> x_;
    std::unique_ptr<DBusDaemon> systemBus_;
    std::vector<std::unique_ptr<Subprocess>> mocks_;
    std::filesystem::path log_;
    std::unique_ptr<gnomeshell::ShellGroup> group_;
};

}  // namespace common::testing
