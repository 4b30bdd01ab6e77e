#pragma once
// SystemAudioCapture in memory: a running capture plays a steady tone (a
// 440 Hz sine on the left channel, 660 Hz on the right, amplitude 0.25) in
// deliveries of `chunkFrames` samples per channel, one every chunkFrames /
// sample rate seconds on the injected scheduler's clock, laid out as the test
// chooses. The capture's own "sim.audio-capture" sequence times them (as a
// sound server's thread would) and posts them to the caller's queue; a stop
// or end first hands over what fell due by then. Tests can also hand the
// running capture deliveries of their own, end it as the system would, and
// make starts fail.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/SystemAudioCapture.h"
#include "common/Scheduler.h"
#include "common/TaskRunner.h"

namespace tolvane::platform {

class SimSystemAudioCapture final : public SystemAudioCapture {
public:
    enum class Layout { interleaved, mono, planar };

    explicit SimSystemAudioCapture(common::Scheduler& scheduler = common::systemScheduler());
    ~SimSystemAudioCapture() override;

    common::StatusOr<std::unique_ptr<Stream>> start(const Request& request, common::TaskRunner& queue, SamplesHandler onSamples,
                                  EndHandler onEnded) override;

    // The tone's sample `index` (counted from the start of the capture) of
    // `channel` (0 left, 1 right) at `sampleRate`.
    static float toneSample(std::size_t index, int channel, int sampleRate);

    // Samples per channel per timed delivery (default 480: 10 ms at 48 kHz);
    // 0 stops timed deliveries (tests then deliver by hand).
    void setChunkFrames(std::size_t frames);
    void setLayout(Layout layout);
    // Starts fail with `reason` (none: they succeed).
    void failStarts(std::optional<std::string> reason);

    // Hands `delivery` to the running capture on its queue; false when none
    // runs.
    bool deliver(SystemAudioCapture::Delivery delivery);
    // Ends the running capture as the system would, with `reason`; false
    // when none runs.
    bool end(const std::string& reason);

    // Waits until the timed deliveries that fell due are on their queues
    // (for tests).
    void drain();

    // Every request a start was made with, failed ones included.
    std::vector<Request> requests() const;
    // Captures started and not yet stopped or ended.
    int running() const;

    struct Shared;

private:
    std::shared_ptr<Shared> current() const;

    mutable std::mutex mutex_;
    std::size_t chunkFrames_ = 480;
    Layout layout_ = Layout::interleaved;
    std::optional<std::string> failure_;
    std::vector<Request> requests_;
    std::vector<std::weak_ptr<Shared>> streams_;
    common::Sequence sequence_;  // last: goes first, dropping ticks not yet run
};

}  // namespace tolvane::platform
