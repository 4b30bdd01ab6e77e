#pragma once
// The video send queue: takes encoded frames from the encoder, drops frames
// while the network is behind until a keyframe comes (asking the encoder for
// one), packetises the rest and sends each frame's packets in bursts of 16
// paced at the client's link rate (see Pacing).
//
// Frames that come before the client's address is known are dropped; the
// first one after them asks for a keyframe unless it is one, since the
// screen may stand still and nothing else would come for a while.
//
// send() runs on the encoder's sequence; everything else runs on the
// sequence "video.send" (on the global pool). A frame's bursts are spaced by
// delayed posts to that sequence, so pacing holds no thread; frames that come
// meanwhile wait behind it, and the backlog counts them from the moment they
// are handed over. statsLock guards the statistics, which the session takes
// from its own sequence.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "HostCore/Media/DatagramSink.h"
#include "HostCore/Media/EncodedFrame.h"
#include "HostCore/Media/VideoPacketizer.h"
#include "common/BufferPool.h"
#include "common/Clock.h"
#include "common/Scheduler.h"
#include "common/TaskRunner.h"
#include "common/ThreadPool.h"

namespace tolvane {

class VideoSender : public std::enable_shared_from_this<VideoSender> {
public:
    struct Stats {
        std::int64_t frames = 0;    // frames packetised
        std::int64_t bytes = 0;     // their encoded bytes
        std::int64_t idr = 0;       // keyframes among them
        std::int64_t maxFrame = 0;  // largest frame in bytes
        std::int64_t packets = 0;   // packets produced, parity included
        std::int64_t dropped = 0;   // frames dropped (backlog, or too large to send)
        std::vector<double> readyMs;      // per frame: capture to end of packetising
        std::vector<double> packetizeUs;  // per frame: time spent packetising
    };

    // How a frame of n packets is spread: the first `first` go at once, the
    // rest in bursts of 16, and the pauses before those bursts add up to the
    // budget: the time its packets take at twice the stream's rate (the
    // client's link: it carries bursts above the average), less what the link
    // could have carried while the sender was quiet (the credit), at most
    // three intervals. Where the rate is not known, half an interval and no
    // credit.
    struct Pacing {
        std::size_t first = 0;              // packets sent at once: at least a burst
        double budget = 0;                  // seconds
        std::chrono::microseconds pause{};  // before each later burst; 0 when all go at once
    };

    static constexpr int backlogLimit = 3;     // frames waiting behind the current one
    static constexpr std::size_t burst = 16;   // packets
    // While frames are dropped awaiting a keyframe, the request is repeated
    // this long after the last one.
    static constexpr std::chrono::seconds keyframeRetry{1};

    // `frameBuffers` (required): the engine's video frame buffers, where
    // each frame's buffer goes back once sent or dropped and the packetiser's
    // comes from. `needKeyframe` asks the encoder for a keyframe, from the
    // sender's sequence or the encoder's (empty: nobody asks). The pauses between bursts are timers on `scheduler`;
    // `sealPool` seals large frames in parallel (none: on the sequence).
    // Always owned by a shared_ptr: its tasks hold it weakly.
    VideoSender(std::shared_ptr<DatagramSink> udp, int packetSize, int minFec, int fecPercent,
                std::optional<common::Bytes> encryptionKey, std::shared_ptr<common::BufferPool> frameBuffers,
                std::function<void()> needKeyframe, common::Clock& clock = common::systemClock(), common::Scheduler& scheduler = common::systemScheduler(),
                common::ThreadPool* sealPool = &common::globalPool());
    // Frames still queued or half sent are dropped.
    ~VideoSender();
    VideoSender(const VideoSender&) = delete;
    VideoSender& operator=(const VideoSender&) = delete;

    // Runs the coder's one-time set-up, once per process.
    static void rsInit();

    // Encoder's sequence: queues the frame, or forgets it while no client address
    // is known.
    void send(EncodedFrame frame);
    // Queues new pacing values; frames queued before them keep the old ones.
    void update(int fps, int bitrateKbps);
    // The statistics since the last call, reset.
    Stats takeStats();
    // Encoded frame bytes handed to the packetiser since the stream began.
    std::int64_t bytesSentTotal() const;

    static Pacing pacing(std::size_t packets, int packetSize, int fps, int bitrateKbps, double creditBytes = 0);
    // The most credit the link gathers while the sender is quiet: what it
    // carries in one interval at twice the stream's rate, at most four
    // bursts (more at once could overrun a client's receive buffer before it
    // reads). 0 where the rate is not known.
    static double creditLimit(int packetSize, int fps, int bitrateKbps);

    // On "video.send" only: the packetiser and the pacing values.
    const VideoPackets& packetize(const EncodedFrame& frame) { return packetizer_.packetize(frame); }
    VideoPacketizer& packetizer() { return packetizer_; }
    int fps() const { return fps_; }
    int bitrateKbps() const { return bitrateKbps_; }
    bool awaitingKeyframe() const { return awaitingKeyframe_; }

    common::TaskRunner& queue() { return queue_; }

private:
    // A frame whose bursts are going out.
    struct Sending {
        EncodedFrame frame;
        const VideoPackets* packets = nullptr;  // the packetiser's, valid until its next frame
        std::size_t next = 0;                   // the first packet not yet sent
        std::size_t first = 0;                  // packets of the first burst
        std::chrono::microseconds pause{};
    };

    // A frame that waits its turn, with the pacing values that stood when
    // it was handed over.
    struct Waiting {
        EncodedFrame frame;
        int fps = 0;
        int bitrateKbps = 0;
    };

    void arrived(EncodedFrame frame);
    // Starts the frames that wait while no frame is being sent.
    void sendWaiting();
    // Packetises the frame and sends its first burst; false when it is
    // dropped.
    bool startFrame(Waiting& next);
    // Sends the current frame's next burst; true when it is all sent.
    bool sendBurst();
    void continueSending();
    void dropFrame(EncodedFrame& frame);

    std::shared_ptr<DatagramSink> udp_;
    const std::shared_ptr<common::BufferPool> frameBuffers_;  // before the packetiser, which uses it
    const std::function<void()> needKeyframe_;
    common::Clock& clock_;
    VideoPacketizer packetizer_;

    // Frames handed over and not yet begun (queued, or on their way to the
    // queue): the backlog.
    std::atomic<int> queued_{0};

    // "video.send" only.
    int fps_ = 60;
    int bitrateKbps_ = 0;
    bool awaitingKeyframe_ = false;
    common::SteadyTime keyframeAskedAt_{};
    bool missedFrames_ = false;  // frames went while no client address was known
    // The link's credit in bytes as it stood at creditAt_ (below zero while
    // the frame begun then is still paid for); it grows at twice the
    // stream's rate up to creditLimit. The link starts quiet.
    double credit_ = std::numeric_limits<double>::infinity();
    common::SteadyTime creditAt_{};
    std::deque<Waiting> waiting_;
    std::optional<Sending> sending_;
    common::Timer pauseTimer_;
    common::SequenceChecker onQueue_{common::SequenceChecker::detached};

    std::mutex statsLock_;
    Stats stats_;
    std::atomic<std::int64_t> bytesSentTotal_{0};

    common::Sequence queue_;  // last: destroyed first, dropping what has not run
};

}  // namespace tolvane
