#pragma once
// What the private Wayland desktops for tests share (MutterSession,
// KWinSession): a session bus, PipeWire and WirePlumber of their own
// (PipeWireSession), and the compositor started in that session with its
// Wayland socket "wayland-0" in the session's runtime folder; the
// compositor is stopped when the object goes, then the session.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/Process.h"
#include "common/testing/PipeWireSession.h"

namespace common::testing {

class CompositorSession {
public:
    virtual ~CompositorSession();
    CompositorSession(const CompositorSession&) = delete;
    CompositorSession& operator=(const CompositorSession&) = delete;

    const std::string& busAddress() const { return session_->busAddress(); }
    // The Wayland socket's absolute path.
    const std::string& waylandDisplay() const { return wayland_; }
    // PipeWire's socket.
    const std::string& pipeWireSocket() const { return session_->pipeWireSocket(); }
    std::filesystem::path runtime() const { return session_->runtime(); }
    // Starts a program in the session (its environment, WAYLAND_DISPLAY and
    // `extra`).
    std::unique_ptr<Subprocess> spawn(std::vector<std::string> argv, std::string* error,
                                      const std::vector<std::string>& extra = {});
    // Kills the compositor, or the PipeWire daemon (SIGKILL): for tests of
    // what dies.
    void killCompositor();
    // Stops the compositor (SIGSTOP; returns once each of its threads has
    // stopped) or lets it go on (SIGCONT): for tests of a compositor that
    // stalls. False when it is not running (or did not stop).
    bool stopCompositor(bool stopped);
    // Kills the compositor and starts it again as it was started, on the
    // same socket: for tests of a compositor that restarts. False (and
    // `why`) when it does not open its socket again.
    bool restartCompositor(std::string& why);
    void killPipeWire() { session_->killPipeWire(); }

protected:
    CompositorSession() = default;
    // Starts the bus and PipeWire; false (and `why`) when they do not start.
    bool startSession(std::string& why);
    // The session's home (PipeWireSession::home), once started.
    const std::filesystem::path& home() const { return session_->home(); }
    // Starts the compositor (`argv` with `extra` in its environment) and
    // waits for its socket; false (and `why`) when it does not open it.
    bool startCompositor(const std::string& name, const std::vector<std::string>& argv,
                         const std::vector<std::string>& extra, std::string& why);

private:
    std::unique_ptr<PipeWireSession> session_;
    std::unique_ptr<Subprocess> compositor_;
    std::string wayland_;
    // How the compositor was started, for a restart.
    std::string name_;
    std::vector<std::string> argv_, extra_;
};

}  // namespace common::testing
