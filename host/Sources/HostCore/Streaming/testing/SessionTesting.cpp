/*
 * Drives a streaming session from outside and records what it asks of its media pipelines.
 * negotiateStream plays a client's RTSP exchange, UdpPinger sends and receives loopback datagrams,
 * and MainLoopThread runs a main loop on a thread of its own. The factories from
 * RecordingPipelines::pipelines() make fake video and audio pipelines that write calls such as
 * start and stop as strings into one list, kept by their shared owner under its mutex. Events go
 * the other way through emitFrame, stopCapture and limitRate, which call the observer of the
 * latest video pipeline.
 */
#include "HostCore/Streaming/testing/SessionTesting.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "HostCore/GameStream/testing/GameStreamTestClient.h"
#include "common/OneShotEvent.h"

namespace tolvane::testing {

// Only the SETUP answers are read; those to the other requests are dropped without a look at their
// status.
std::uint32_t negotiateStream(std::uint16_t rtspPort) {
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(rtspPort);
    const auto rtsp = [&](const std::string& r) {
        return exchange(rtspPort, r, false, nullptr, std::chrono::seconds(5)).received;
    };
    rtsp("OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    rtsp("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    std::uint32_t connectData = 0;
    // The three SETUPs take 3, 4 and 5, which is why ANNOUNCE and PLAY below carry a fixed 6 and
    // 7; another stream in the list would shift both.
    int cseq = 3;
    for (const char* stream : {"video", "audio", "control"}) {
        const auto answer = rtsp("SETUP " + url + "/streamid=" + stream + "/0/0 RTSP/1.0\r\nCSeq: " +
                                 std::to_string(cseq++) + "\r\n\r\n");
        const auto at = answer.find("X-SS-Connect-Data: ");
        // The header's name, colon and space make 19 characters, so the number starts at at + 19,
        // and stoul stops at the line's end. When several answers carry the header, the last one
        // counts.
        if (at != std::string::npos) connectData = static_cast<std::uint32_t>(std::stoul(answer.substr(at + 19)));
    }
    const std::string sdp = "v=0\r\na=x-nv-video[0].clientViewportWd:1920\r\na=x-nv-video[0].clientViewportHt:1080\r\n";
    rtsp("ANNOUNCE " + url + " RTSP/1.0\r\nCSeq: 6\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
    rtsp("PLAY " + url + " RTSP/1.0\r\nCSeq: 7\r\n\r\n");
    return connectData;
}

// The condition is tried before the clock, so it is evaluated at least once even with a timeout of
// zero, and one that comes true during the last sleep still counts.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// loop_ is declared before thread_, so the loop exists by the time the thread runs it.
MainLoopThread::MainLoopThread(common::Scheduler& scheduler) : loop_(scheduler), thread_([this] { loop_.run(); }) {
    // The first task runs once the thread serves the loop.
    auto running = std::make_shared<common::OneShotEvent>();
    // The task shares ownership of the event, so it still signals a live object if it runs after
    // the wait below gave up.
    loop_.post([running] { running->signal(); });
    running->wait(std::chrono::seconds(30));
}

MainLoopThread& MainLoopThread::forProcess() {
    static MainLoopThread* loop = new MainLoopThread;  // never ends
    return *loop;
}

MainLoopThread::~MainLoopThread() {
    // The stop has to come first, as the join waits for run() to return; without the join,
    // destroying a running std::thread would end the process.
    loop_.stop();
    thread_.join();
}

// Keeps its owner alive through a shared pointer, and makes observer() public so that the owner
// can fire the callbacks.
class RecordingVideo final : public VideoPipeline {
public:
    RecordingVideo(std::shared_ptr<RecordingPipelines> owner, Observer observer)
        : VideoPipeline(std::move(observer)), owner_(std::move(owner)) {}
    using VideoPipeline::observer;
    common::Status start() override {
        // Recorded before the failure is decided, so a start that fails is in the list too.
        owner_->record("video start");
        if (owner_->failVideoStart) return common::Status::failed("the encoder would not start");
        return {};
    }
    void stop() override { owner_->record("video stop"); }
    void requestKeyframe() override { owner_->record("video keyframe"); }
    void setShowsCursor(bool shows) override { owner_->record(std::string("video cursor ") + (shows ? "on" : "off")); }
    void setBitrate(int kbps) override { owner_->record("video bitrate " + std::to_string(kbps)); }
    void setKeyframeLimit(std::optional<int> bytes) override {
        owner_->record("video keyframe limit " + (bytes ? std::to_string(*bytes) : std::string("none")));
    }
    void setFrameRate(int fps) override { owner_->record("video fps " + std::to_string(fps)); }
    common::Status switchDisplay(std::uint32_t display) override {
        owner_->record("video switch " + std::to_string(display));
        if (owner_->failSwitch) return common::Status::failed("that display cannot be captured");
        return {};
    }
    // Reads and resets in one atomic step: after a test sets 3, the first call answers 3 and the
    // next 0.
    int takeFramesSkipped() override { return owner_->framesSkipped.exchange(0); }
    CaptureStalls takeCaptureStalls() override { return {}; }
    std::optional<std::string> takeOddFrames() override { return std::nullopt; }

private:
    std::shared_ptr<RecordingPipelines> owner_;
};

class RecordingAudio final : public AudioPipeline {
public:
    RecordingAudio(std::shared_ptr<RecordingPipelines> owner, Observer observer)
        : AudioPipeline(std::move(observer)), owner_(std::move(owner)) {}
    common::Status start(std::uint32_t display) override {
        owner_->record("audio start " + std::to_string(display));
        if (!owner_->audioStarts) return common::Status::unavailable("no sound capture here");
        return {};
    }
    void stop() override { owner_->record("audio stop"); }

private:
    std::shared_ptr<RecordingPipelines> owner_;
};

MediaPipelines RecordingPipelines::pipelines() {
    MediaPipelines p;
    // shared_from_this() needs the object to be held by a shared_ptr. The factories keep only a
    // weak reference, so a test must keep the object alive for as long as one of them may be
    // called.
    std::weak_ptr<RecordingPipelines> weak = shared_from_this();
    p.video = [weak](const VideoPipeline::Config& config, std::shared_ptr<common::BufferPool>,
                     VideoPipeline::Observer observer) -> std::unique_ptr<VideoPipeline> {
        auto self = weak.lock();
        auto video = std::make_unique<RecordingVideo>(self, std::move(observer));
        std::lock_guard guard(self->mutex_);
        self->configs_.push_back(config);
        // Borrowed, not owned: the factory's caller owns the pipeline, and the next video pipeline
        // replaces it here.
        self->latest_ = video.get();
        return video;
    };
    p.audio = [weak](int frameSamples, int bitrate, AudioPipeline::Observer observer) -> std::unique_ptr<AudioPipeline> {
        auto self = weak.lock();
        std::lock_guard guard(self->mutex_);
        self->audio_.emplace_back(frameSamples, bitrate);
        return std::make_unique<RecordingAudio>(self, std::move(observer));
    };
    return p;
}

void RecordingPipelines::record(std::string call) {
    std::lock_guard guard(mutex_);
    calls_.push_back(std::move(call));
}

std::vector<std::string> RecordingPipelines::calls() const {
    std::lock_guard guard(mutex_);
    return calls_;
}

// Matches the whole string: "video bitrate" does not find "video bitrate 16000".
bool RecordingPipelines::called(const std::string& call) const {
    std::lock_guard guard(mutex_);
    return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
}

std::vector<VideoPipeline::Config> RecordingPipelines::videoConfigs() const {
    std::lock_guard guard(mutex_);
    return configs_;
}

std::vector<std::pair<int, int>> RecordingPipelines::audioPipelines() const {
    std::lock_guard guard(mutex_);
    return audio_;
}

// The pointer is read under the mutex, but the callback runs after its release: a callback that
// leads to a pipeline call ends in record(), which takes the same non-recursive mutex and would
// deadlock. Without a pipeline or a callback the frame is dropped.
void RecordingPipelines::emitFrame(EncodedFrame frame) {
    RecordingVideo* video;
    {
        std::lock_guard guard(mutex_);
        video = static_cast<RecordingVideo*>(latest_);
    }
    if (video && video->observer().frame) video->observer().frame(std::move(frame));
}

// Releases the mutex before the callback for the same reason as emitFrame, as does limitRate.
void RecordingPipelines::stopCapture(const std::string& reason) {
    RecordingVideo* video;
    {
        std::lock_guard guard(mutex_);
        video = static_cast<RecordingVideo*>(latest_);
    }
    if (video && video->observer().captureStopped) video->observer().captureStopped(reason);
}

void RecordingPipelines::limitRate(std::optional<int> fps) {
    RecordingVideo* video;
    {
        std::lock_guard guard(mutex_);
        video = static_cast<RecordingVideo*>(latest_);
    }
    if (video && video->observer().rateLimit) video->observer().rateLimit(fps);
}

// The port stays 0, so the kernel picks a free one and several pingers can exist at once.
UdpPinger::UdpPinger() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("no UDP socket");
    }
}

UdpPinger::~UdpPinger() {
    ::close(fd_);
}

void UdpPinger::ping(std::uint16_t port, std::string_view payload) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

// A timeout and a failed poll both give none, while an empty datagram gives an empty string.
// Anything past 2048 bytes of a datagram is cut off.
std::optional<std::string> UdpPinger::receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buf[2048];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace tolvane::testing
