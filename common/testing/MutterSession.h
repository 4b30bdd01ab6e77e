#pragma once
// A private GNOME session for tests: a session bus of its own (DBusDaemon),
// PipeWire and WirePlumber, and Mutter headless (Wayland only, software
// rendering) with one virtual monitor of the asked size, all on a runtime
// folder of their own; stopped when the object goes. Tests that need one
// skip when mutter, pipewire or wireplumber is missing.

#include <memory>
#include <string>

#include "common/testing/CompositorSession.h"

namespace common::testing {

class MutterSession final : public CompositorSession {
public:
    struct Options {
        int width = 1920;
        int height = 1080;
    };

    // Starts the session; nothing when it cannot (the reason in `error`).
    static std::unique_ptr<MutterSession> start(const Options& options, std::string* error = nullptr);

    // Kills Mutter (SIGKILL): for tests of what dies.
    void killMutter() { killCompositor(); }
    // Stops Mutter (SIGSTOP) or lets it go on: for tests of a Mutter that stalls.
    bool stopMutter(bool stopped) { return stopCompositor(stopped); }

    // Mutter stopped from its making until `goOn()` or its end, so that a
    // failed test leaves no Mutter stopped behind it.
    class Stall {
    public:
        explicit Stall(MutterSession& session) : session_(session), stopped_(session.stopMutter(true)) {}
        Stall(const Stall&) = delete;
        Stall& operator=(const Stall&) = delete;
        ~Stall() { goOn(); }
        bool stopped() const { return stopped_; }
        void goOn() {
            if (stopped_) session_.stopMutter(false);
            stopped_ = false;
        }

    private:
        MutterSession& session_;
        bool stopped_;
    };

    static bool available();

private:
    MutterSession() = default;
};

}  // namespace common::testing
