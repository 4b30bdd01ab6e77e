#pragma once
// A private PulseAudio sound server for tests: `pulseaudio -n` with a script
// of its own (the native protocol on a socket in a fresh folder, null sinks
// as the "speakers", the first of them the default output), its own home,
// runtime and state folders, no autospawn and no idle exit. While the object
// lives, PULSE_SERVER of this process (and so of its children and of every
// libpulse client in it) names that socket; the old value comes back after.
// Tests that need one skip when pulseaudio is not installed.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Process.h"
#include "common/testing/TempDir.h"

namespace common::testing {

class PulseServer {
public:
    struct Options {
        // Null sinks made at start (48 kHz stereo); the first is the default.
        std::vector<std::string> speakers{"speakers_a", "speakers_b"};
        // Null sources made at start; the first is the default input.
        std::vector<std::string> microphones{"built_in_mic"};
        // Started as a user's server is: from the default.pa it finds in its
        // home's configuration (home()/.config/pulse), else the system's.
        // The start script (startScript()) is then only what such a file
        // includes; the socket is in the runtime folder, where the system's
        // script puts it too.
        bool userConfig = false;
    };

    // Starts a server; nothing when it cannot (the reason in `error`).
    static std::unique_ptr<PulseServer> start(const Options& options, std::string* error = nullptr);
    static std::unique_ptr<PulseServer> start() { return start(Options{}); }
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Whether pulseaudio and its tools (pactl, pacat, parec) are installed.
    static bool available();

    // The server's home folder and its start script.
    std::filesystem::path home() const { return dir_ / "home"; }
    std::filesystem::path startScript() const { return dir_ / "start.pa"; }
    // "unix:<socket>", as PULSE_SERVER takes it.
    const std::string& serverString() const { return server_; }
    bool running() const;
    // Ends the server (SIGTERM, then SIGKILL after 5 s) and reaps it.
    void stop();
    // Kills it at once (SIGKILL): a server that dies.
    void kill();
    // Starts it again on the same socket, from the start script (a fresh
    // server: earlier changes are gone). False with the reason in `error`.
    bool restart(std::string* error = nullptr);

    // Runs pactl against the server and gives its result (5 s at most).
    ProcessResult pactl(const std::vector<std::string>& arguments) const;
    // pactl's standard output with the trailing newline cut; nothing when it
    // failed.
    std::optional<std::string> pactlText(const std::vector<std::string>& arguments) const;

    // How many clients of the server carry this application name.
    std::size_t clientsNamed(const std::string& application) const;

    // Removes a sink made by a module of its own (a null sink): unloads that
    // module. False when there is no such sink or the server refuses.
    bool removeSink(const std::string& sink) const;

    // Plays a sine tone of `hz` at `amplitude` (48 kHz stereo float) for
    // `seconds` through pacat, into `sink` (empty: the default output). The
    // child is returned running; destroying it does not stop it, kill it.
    // Throws std::runtime_error when the tone's file cannot be written.
    std::unique_ptr<Subprocess> playTone(double hz, double seconds, float amplitude = 0.5f,
                                         const std::string& sink = {}) const;
    // The same on any PulseAudio-speaking server (`server` as PULSE_SERVER
    // takes it), the tone written to `file`.
    static std::unique_ptr<Subprocess> playToneOn(const std::string& server, const std::filesystem::path& file,
                                                  double hz, double seconds, float amplitude = 0.5f,
                                                  const std::string& sink = {});
    // Records `duration` of `source` with parec: 48 kHz stereo floats,
    // interleaved (less only when the server delivers nothing for 20 s).
    std::vector<float> record(const std::string& source, std::chrono::milliseconds duration) const;

    // The root-mean-square level of interleaved samples.
    static double rms(const std::vector<float>& samples);
    // The strongest frequency among `candidates` (Hz) in the first channel of
    // interleaved 48 kHz samples with `channels` channels.
    static double strongestOf(const std::vector<float>& samples, int channels, const std::vector<double>& candidates);

private:
    PulseServer() = default;
    bool launch(std::string* error);

    TempDir dir_;
    std::string socket_;
    std::string server_;
    std::unique_ptr<Subprocess> process_;
    std::unique_ptr<ScopedEnv> env_;
    mutable int toneCount_ = 0;
    bool userConfig_ = false;
};

}  // namespace common::testing
