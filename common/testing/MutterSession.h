#pragma once
// A private GNOME session for tests: a session bus of its own (DBusDaemon),
// PipeWire and WirePlumber, and Mutter headless (Wayland only, software
// rendering) with one virtual monitor of the asked size, all on a runtime
// folder of their own; stopped when the object goes. Tests that need one
// skip when mutter, pipewire or wireplumber is missing.

#include <memory>
#include <string>

#include "common/Process.h"
#include "common/testing/PipeWireSession.h"

namespace common::testing {

class MutterSession {
public:
    struct Options {
        int width = 1920;
        int height = 1080;
    };

    // Starts the session; nothing when it cannot (the reason in `error`).
    static std::unique_ptr<MutterSession> start(const Options& options, std::string* error = nullptr);
    ~MutterSession();
    MutterSession(const MutterSession&) = delete;
    MutterSession& operator=(const MutterSession&) = delete;

    const std::string& busAddress() const { return session_->busAddress(); }
    // The Wayland socket's absolute path.
    const std::string& waylandDisplay() const { return wayland_; }
    // PipeWire's socket.
    const std::string& pipeWireSocket() const { return session_->pipeWireSocket(); }
    // Kills Mutter, or the PipeWire daemon (SIGKILL): for tests of what dies.
    void killMutter();
    void killPipeWire();

    static bool available();

private:
    MutterSession() = default;

    std::unique_ptr<PipeWireSession> session_;
    std::unique_ptr<Subprocess> mutter_;
    std::string wayland_;
};

}  // namespace common::testing
