#pragma once
// SystemAudioCapture on Linux: records the monitor of the sound server's
// default output (PulseAudio, or PipeWire through its PulseAudio service)
// with `parec`, as raw 32-bit little-endian floats at the requested rate and
// channel count. One reader thread ("audio.parec") takes what parec writes
// and hands every run of whole frames to the caller's queue as one
// interleaved delivery.
//
// Start waits for the first bytes: parec missing, a sound server that cannot
// be reached or refuses (parec exits), or no sound within `startTimeout`
// makes start throw with the reason. parec exiting later ends the capture
// (the end handler gets parec's own words). The whole output is captured,
// the display named in the request is not used; the host plays no sound of
// its own, so there is nothing of its own to leave out.

#include <chrono>
#include <string>

#include "Platform/SystemAudioCapture.h"

namespace tolvane::platform {

class LinuxSystemAudioCapture final : public SystemAudioCapture {
public:
    struct Options {
        // The recording program: a path, or a name looked up on PATH.
        std::string program = "parec";
        // The source to record; the default output's monitor.
        std::string device = "@DEFAULT_MONITOR@";
        std::chrono::milliseconds startTimeout{3000};
        // The latency asked of the sound server.
        int latencyMs = 10;
    };

    LinuxSystemAudioCapture();
    explicit LinuxSystemAudioCapture(Options options);

    std::unique_ptr<Stream> start(const Request& request, common::SerialQueue& queue, SamplesHandler onSamples,
                                  EndHandler onEnded) override;

private:
    Options options_;
};

}  // namespace tolvane::platform
