#pragma once
// A login screen's desktop for tests: a headless GNOME session (a session bus
// of its own, PipeWire, WirePlumber and Mutter with one virtual monitor) run
// as another user (uid 65534, "nobody", through setpriv) with its runtime
// folder owned by that user, as GDM runs its greeter. The test process stays
// root and joins it as the login-window copy does. Stopped when the object
// goes. Tests skip without root, setpriv, mutter, pipewire or wireplumber.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/Process.h"
#include "common/testing/TempDir.h"

namespace tolvane::platform::testing {

class GreeterSession {
public:
    static constexpr uid_t kUid = 65534;
    static constexpr gid_t kGid = 65534;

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

private:
    GreeterSession() = default;
    std::unique_ptr<common::Subprocess> spawn(std::vector<std::string> argv, std::string* error,
                                              const std::vector<std::string>& extra = {});

    common::testing::TempDir dir_;
    std::vector<std::unique_ptr<common::Subprocess>> processes_;  // in start order
};

}  // namespace tolvane::platform::testing
