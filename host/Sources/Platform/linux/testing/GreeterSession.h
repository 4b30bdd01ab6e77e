#pragma once
// A login screen's desktop for tests, run as another user (uid 65534,
// "nobody", through setpriv) with its runtime folder owned by that user and
// closed to others, as GDM runs its greeter: a session bus ("bus"), PipeWire
// ("pipewire-0") and WirePlumber of its own, and its compositor
// ("wayland-0"), one of
//   - a headless Mutter with one virtual monitor;
//   - GNOME Shell in its "gdm" mode (GDM's login screen itself), nested in an
//     X server of the test's own, beside a private system bus where
//     python3-dbusmock serves logind and GDM's display manager to it, in a
//     mount namespace whose /run/systemd is its own and where the machine's
//     /usr/share, /var/lib and /etc/dconf have a system root's laid over them:
//     it reads its settings through dconf with DCONF_PROFILE=gdm and GDM's
//     data folders, as GDM starts it, so the profile, databases and
//     extensions of the root's GDM are what it reads. It runs as a unit of
//     its user's service manager (common/testing/GnomeShellParts.h), and
//     is taken as started once it tells its service manager it is ready
//     (sd_notify on NOTIFY_SOCKET, which it does in every mode); a start that
//     does not come within 45 s is tried again (three times at most).
// The test process stays root and reaches the session as the login-screen
// service does. Stopped when the object goes. Tests skip without root,
// setpriv, mutter or gnome-shell, pipewire, wireplumber (and for the shell
// Xvfb, unshare and python3-dbusmock).

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Process.h"
#include "common/testing/TempDir.h"

namespace common::testing {
class XServer;
namespace gnomeshell {
class ShellGroup;
}
}  // namespace common::testing

namespace tolvane::platform::testing {

class GreeterSession {
public:
    static constexpr uid_t kUid = 65534;
    static constexpr gid_t kGid = 65534;

    struct Options {
        int width = 1280;
        int height = 720;
        // GNOME Shell in its "gdm" mode instead of a headless Mutter.
        bool gnomeShell = false;
        // The system root whose GDM the shell takes its settings and
        // extensions from; none: the machine's own.
        std::optional<std::filesystem::path> systemRoot;
    };
    static std::unique_ptr<GreeterSession> start(const Options& options, std::string* error);
    static std::unique_ptr<GreeterSession> start(int width, int height, std::string* error);
    ~GreeterSession();
    GreeterSession(const GreeterSession&) = delete;
    GreeterSession& operator=(const GreeterSession&) = delete;

    // The runtime folder (XDG_RUNTIME_DIR): "bus", "wayland-0" and "pipewire-0" are in it.
    std::filesystem::path runtime() const { return dir_.path() / "run" / "user" / std::to_string(kUid); }
    // The folder that holds runtime folders by uid (as /run/user).
    std::filesystem::path runtimeRoot() const { return dir_.path() / "run" / "user"; }
    std::string busAddress() const { return "unix:path=" + (runtime() / "bus").string(); }
    std::string waylandDisplay() const { return (runtime() / "wayland-0").string(); }
    std::string pipeWireSocket() const { return (runtime() / "pipewire-0").string(); }
    // The compositor's process.
    pid_t compositorPid() const;
    // The X server GNOME Shell is nested in (":N"); empty for Mutter.
    std::string xDisplay() const;
    // What GNOME Shell has written so far; empty for Mutter.
    std::string output() const;

private:
    GreeterSession();
    std::unique_ptr<common::Subprocess> spawn(std::vector<std::string> argv, std::string* error,
                                              const std::vector<std::string>& extra = {},
                                              bool asUser = true);
    bool startShell(const Options& options, std::string& why);

    common::testing::TempDir dir_;
    std::unique_ptr<common::testing::XServer> x_;
    std::unique_ptr<common::testing::gnomeshell::ShellGroup> group_;
    std::vector<std::unique_ptr<common::Subprocess>> processes_;  // in start order, the compositor last
};

}  // namespace tolvane::platform::testing
