#pragma once
// Helpers for tests of sessions and the streaming host: pipelines that record
// what the session asks of them, a main loop on a thread of its own, waiting
// for a condition, and a UDP socket that pings the media ports.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "HostCore/Media/VideoPipeline.h"
#include "common/MainLoop.h"

namespace tolvane::testing {

// Polls `condition` until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Negotiates a 1920x1080 stream over the RTSP port as a client does
// (OPTIONS to PLAY) and answers the control stream's connect data (0 when
// the host named none).
std::uint32_t negotiateStream(std::uint16_t rtspPort);

// Runs a main loop on its own thread while it lives.
class MainLoopThread {
public:
    // Timers made through the loop wait on `scheduler`.
    explicit MainLoopThread(common::Scheduler& scheduler = common::systemScheduler());
    ~MainLoopThread();
    // One that lives as long as the process, as the real main loop does: a
    // session's last posts (an arrangement made after its end is put back
    // there) may come after the test that made it has finished.
    static MainLoopThread& forProcess();
    common::MainLoop& loop() { return loop_; }

private:
    common::MainLoop loop_;
    std::thread thread_;
};

// Pipelines that record every call (as "video start", "video bitrate 16000",
// "audio start 7", ...) and the configurations they were made with.
class RecordingPipelines : public std::enable_shared_from_this<RecordingPipelines> {
public:
    MediaPipelines pipelines();

    std::vector<std::string> calls() const;
    bool called(const std::string& call) const;
    std::vector<VideoPipeline::Config> videoConfigs() const;
    // (frame samples, bit rate) of each audio pipeline.
    std::vector<std::pair<int, int>> audioPipelines() const;
    // The latest video pipeline's frame callback.
    void emitFrame(EncodedFrame frame);
    // The latest video pipeline reports that capture stopped.
    void stopCapture(const std::string& reason);
    // The latest video pipeline reports the rate its encoder keeps (none:
    // the asked rate again).
    void limitRate(std::optional<int> fps);

    bool failVideoStart = false;
    bool failSwitch = false;
    std::atomic<bool> audioStarts{true};
    std::atomic<int> framesSkipped{0};

    void record(std::string call);

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<VideoPipeline::Config> configs_;
    std::vector<std::pair<int, int>> audio_;
    VideoPipeline* latest_ = nullptr;
};

// A UDP socket on the loopback address.
class UdpPinger {
public:
    UdpPinger();
    ~UdpPinger();
    void ping(std::uint16_t port, std::string_view payload = "PING");
    // The next datagram that arrives within the timeout.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

private:
    int fd_;
};

}  // namespace tolvane::testing
