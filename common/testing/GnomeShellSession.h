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
// Now and then the shell stalls during its start and never completes it: the
// start waits for the word of an extension of the tests' own, enabled beside
// the others, that the shell's start is complete, and tries again (three
// times at most). The shell's output is kept (output()).
//
// Needs root (for the mount namespace), gnome-shell, Xvfb, unshare,
// python3-dbusmock (run with /usr/bin/python3), pipewire and wireplumber;
// a session that cannot start says why, naming GNOME Shell.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/CompositorSession.h"
#include "common/testing/DBusDaemon.h"
#include "common/testing/XServer.h"

namespace common::testing {

class GnomeShellSession final : public CompositorSession {
public:
    enum class Mode { user, gdm };
    struct Options {
        int width = 1280;
        int height = 800;
        Mode mode = Mode::user;
        // Extension folders (each named by its uuid) installed and enabled.
        std::vector<std::filesystem::path> extensions;
    };

    static std::unique_ptr<GnomeShellSession> start(const Options& options, std::string* error = nullptr);
    ~GnomeShellSession() override;

    // The private system bus, where logind and the display manager are mocked.
    const std::string& systemBusAddress() const { return systemBus_->address(); }
    // The X server the shell is nested in.
    const std::string& xDisplay() const { return x_->displayName(); }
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

    std::unique_ptr<XServer> x_;
    std::unique_ptr<DBusDaemon> systemBus_;
    std::vector<std::unique_ptr<Subprocess>> mocks_;
    std::filesystem::path log_;
};

}  // namespace common::testing
