#pragma once
// A private desktop session's plumbing for tests: a session bus of its own
// (DBusDaemon), PipeWire and WirePlumber, all on a runtime folder of their
// own; stopped when the object goes. spawn() starts more programs (a
// compositor) in the same session. Tests that need one skip when pipewire or
// wireplumber is missing.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Process.h"
#include "common/testing/DBusDaemon.h"
#include "common/testing/TempDir.h"

namespace common::testing {

class PipeWireSession {
public:
    // Starts the session; nothing when it cannot (the reason in `error`).
    static std::unique_ptr<PipeWireSession> start(std::string* error = nullptr);
    ~PipeWireSession();
    PipeWireSession(const PipeWireSession&) = delete;
    PipeWireSession& operator=(const PipeWireSession&) = delete;

    const std::string& busAddress() const { return bus_->address(); }
    // PipeWire's socket.
    const std::string& pipeWireSocket() const { return pipewire_; }
    // The session's runtime folder (XDG_RUNTIME_DIR).
    std::filesystem::path runtime() const { return dir_ / "runtime"; }
    // The session's home (HOME; XDG_DATA_HOME is its "data", XDG_CONFIG_HOME its "config").
    const std::filesystem::path& home() const { return dir_.path(); }
    // Starts a program with the session's environment (plus `extra`
    // "NAME=value" entries), its output discarded.
    std::unique_ptr<Subprocess> spawn(std::vector<std::string> argv, std::string* error,
                                      const std::vector<std::string>& extra = {});
    // Kills the PipeWire daemon (SIGKILL): for tests of what dies.
    void killPipeWire();

    static bool available();

private:
    PipeWireSession() = default;

    TempDir dir_;
    std::unique_ptr<DBusDaemon> bus_;
    std::unique_ptr<Subprocess> pipewireProcess_;
    std::unique_ptr<Subprocess> wireplumber_;
    std::string pipewire_;
};

// Waits (at most 20 s) for a socket at `path` and, when given, for `ready` to
// hold; false when `process` ends first or time runs out.
bool waitForSocket(const std::filesystem::path& path, Subprocess& process,
                   const std::function<bool()>& ready = nullptr);

}  // namespace common::testing
