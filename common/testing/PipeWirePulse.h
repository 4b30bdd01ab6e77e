#pragma once
// A private PipeWire with its PulseAudio service for tests: `pipewire` and
// `pipewire-pulse` on a folder of their own (home, runtime and configuration
// folders; no session bus, no session manager), stopped when the object
// goes. While it lives, PULSE_SERVER of this process names pipewire-pulse's
// socket; the old value comes back after. Tests that need one skip when
// pipewire, pipewire-pulse or pactl is missing.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Process.h"
#include "common/testing/TempDir.h"

namespace common::testing {

class PipeWirePulse {
public:
    // Starts both; nothing when it cannot (the reason in `error`).
    static std::unique_ptr<PipeWirePulse> start(std::string* error = nullptr);
    ~PipeWirePulse();
    PipeWirePulse(const PipeWirePulse&) = delete;
    PipeWirePulse& operator=(const PipeWirePulse&) = delete;

    static bool available();

    // XDG_CONFIG_HOME and XDG_RUNTIME_DIR of both servers.
    std::filesystem::path configHome() const { return dir_ / "config"; }
    std::filesystem::path runtime() const { return dir_ / "runtime"; }
    const std::string& serverString() const { return server_; }
    // Ends pipewire-pulse and starts it again, reading its configuration
    // afresh. False with the reason in `error`.
    bool restartPulse(std::string* error = nullptr);
    // Ends pipewire-pulse (SIGTERM).
    void stopPulse();

    // pactl against the service; its standard output with the trailing
    // newline cut, nothing when it failed.
    std::optional<std::string> pactlText(const std::vector<std::string>& arguments) const;

private:
    PipeWirePulse() = default;
    std::unique_ptr<Subprocess> spawn(const std::string& program, std::string* error);
    bool startPulse(std::string* error);

    TempDir dir_;
    std::string socket_;
    std::string server_;
    std::unique_ptr<Subprocess> pipewire_;
    std::unique_ptr<Subprocess> pulse_;
    std::unique_ptr<ScopedEnv> env_;
};

}  // namespace common::testing
