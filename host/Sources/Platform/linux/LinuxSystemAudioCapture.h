#pragma once
// SystemAudioCapture on Linux: records what the sound server plays
// (PulseAudio, or PipeWire through its PulseAudio service) with libpulse, as
// 32-bit float samples at the requested rate and channel count, with a small
// buffer (`latencyMs`). libpulse's own thread ("audio.pulse") reads the
// record stream and hands every run of whole frames to the caller's queue as
// one interleaved delivery (run on that thread while the queue is idle:
// TaskRunner::runHereOrPost; a handler that stops the capture from there
// must leave the stop to another thread).
//
// What is recorded: the monitor of the host's session output (the null sink
// named `sessionSink`, which output muting makes while the computer's own
// outputs stay silent for a session) when it exists, otherwise the monitor
// of the default output. The capture follows the server: when the session
// output comes or goes, the default output changes or the recorded sink is
// removed, it records from the new one.
//
// Start connects and waits (`startTimeout` at most) until the stream
// records: no sound server, a server that refuses, or no output to record
// makes start throw with libpulse's reason. A server that goes away later
// does not end the capture: it says so once in the log, delivers nothing,
// connects again every `reconnectInterval`, and sound comes back with the
// server. The whole output is captured; the display named in the request is
// not used, and the host plays nothing of its own.
//
// While no program plays into the recorded output (no stream there, or all
// paused) for `idleAfter`, the capture rests: it reads and delivers nothing
// (the output carries only silence then) and the stream's thread sleeps.
// The sound server tells of a program that starts or resumes playing
// before its first samples are mixed, and recording resumes at once, so
// the first sound is not delayed. A source named in the options is
// recorded all the time.

#include <chrono>
#include <string>

#include "Platform/SystemAudioCapture.h"

namespace tolvane::platform {

class LinuxSystemAudioCapture final : public SystemAudioCapture {
public:
    struct Options {
        // The host's session output (see LinuxOutputDevices::sessionSinkName).
        std::string sessionSink;
        // Records this source (by name) instead, and only it.
        std::string source;
        std::chrono::milliseconds startTimeout{3000};
        std::chrono::milliseconds reconnectInterval{500};
        // The buffer asked of the sound server per read.
        int latencyMs = 5;
        // How long the output must stay without a playing stream before the
        // capture rests (the last sound mixed there gets through first).
        std::chrono::milliseconds idleAfter{500};
    };

    LinuxSystemAudioCapture();
    explicit LinuxSystemAudioCapture(Options options);

    common::StatusOr<std::unique_ptr<Stream>> start(const Request& request, common::TaskRunner& queue, SamplesHandler onSamples,
                                  EndHandler onEnded) override;

private:
    Options options_;
};

}  // namespace tolvane::platform
