#pragma once
// Capture of everything the computer plays (its sound output), as 32-bit
// float samples. A started capture hands each delivery to a handler on the
// serial queue the caller names, in order, until it is stopped or ends on
// its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Status.h"

namespace common {
class TaskRunner;
}

namespace tolvane::platform {

class SystemAudioCapture {
public:
    // What to capture.
    struct Request {
        // The display whose content the sound belongs to (backends that
        // capture the whole output ignore it).
        std::uint32_t displayID = 0;
        int sampleRate = 48000;
        int channels = 2;
        // Leave out the sound this process plays itself.
        bool excludesOwnProcess = true;
    };

    // One delivery as the system hands it over: `frames` samples per channel
    // in one interleaved buffer (channels × frames floats), one mono buffer
    // (frames floats) or one buffer per channel (frames floats each; an empty
    // buffer is a channel without data). `readable` false: the samples could
    // not be read out of the delivery.
    struct Delivery {
        std::size_t frames = 0;
        std::vector<std::vector<float>> buffers;
        bool readable = true;
        // When the newest sample entered the system's buffer, as far as the
        // backend knows (the epoch when it does not).
        std::chrono::steady_clock::time_point newestAt{};
    };

    // A running capture. Destroying it stops it.
    class Stream {
    public:
        virtual ~Stream() = default;
        // Stops the capture. Once it returns nothing more is posted to the
        // queue (what was posted before still runs there). Idempotent; never
        // fails.
        virtual void stop() = 0;
    };

    using SamplesHandler = std::function<void(const Delivery&)>;
    // The capture ended on its own; the argument says why.
    using EndHandler = std::function<void(const std::string& reason)>;

    virtual ~SystemAudioCapture() = default;

    // Starts capturing. Both handlers run on `queue`, which must outlive the
    // stream. The system's reason when the capture cannot start; nothing runs
    // then.
    virtual common::StatusOr<std::unique_ptr<Stream>> start(const Request& request, common::TaskRunner& queue,
                                          SamplesHandler onSamples, EndHandler onEnded) = 0;
};

}  // namespace tolvane::platform
