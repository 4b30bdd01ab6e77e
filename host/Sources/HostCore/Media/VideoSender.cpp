#include "HostCore/Media/VideoSender.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "CReedSolomon/reed_solomon.h"
#include "common/Log.h"
#include "common/Required.h"

namespace tolvane {

namespace {

std::optional<common::ByteView> keyView(const std::optional<common::Bytes>& key) {
    if (!key) return std::nullopt;
    return common::ByteView(*key);
}

// A frame's interval in seconds; one second below 2 fps.
double intervalOf(int fps) {
    return fps < 2 ? 1.0 : 1.0 / fps;
}

// The client's link: twice the stream's rate, in bytes a second.
double linkBytesPerSecond(int bitrateKbps) {
    return double(bitrateKbps) * 1000.0 * 2.0 / 8.0;
}

}  // namespace

VideoSender::VideoSender(std::shared_ptr<DatagramSink> udp, int packetSize, int minFec, int fecPercent,
                         std::optional<common::Bytes> encryptionKey,
                         std::shared_ptr<common::BufferPool> frameBuffers, std::function<void()> needKeyframe,
                         common::Clock& clock, common::Scheduler& scheduler, common::ThreadPool* sealPool)
    : udp_(std::move(udp)),
      frameBuffers_(std::move(frameBuffers)),
      needKeyframe_(std::move(needKeyframe)),
      clock_(clock),
      packetizer_(packetSize, minFec, fecPercent, keyView(encryptionKey),
                  common::required(frameBuffers_.get(), "VideoSender's video frame buffers"), clock, sealPool),
      queue_("video.send", common::globalPool(), scheduler) {}

VideoSender::~VideoSender() = default;

void VideoSender::rsInit() {
    static std::once_flag once;
    std::call_once(once, [] { reed_solomon_init(); });
}

void VideoSender::send(EncodedFrame frame) {
    if (!udp_->hasClient()) {
        frameBuffers_->give(std::move(frame.data));
        queue_.post(common::bindWeak(weak_from_this(), [](VideoSender* self) { self->missedFrames_ = true; }));
        return;
    }
    ++queued_;
    queue_.post(common::bindWeak(weak_from_this(), [frame = std::move(frame)](VideoSender* self) mutable {
        self->arrived(std::move(frame));
    }));
}

void VideoSender::update(int fps, int bitrateKbps) {
    queue_.post(common::bindWeak(weak_from_this(), [fps, bitrateKbps](VideoSender* self) {
        self->fps_ = fps;
        self->bitrateKbps_ = bitrateKbps;
    }));
}

VideoSender::Stats VideoSender::takeStats() {
    std::lock_guard lock(statsLock_);
    Stats taken = std::move(stats_);
    stats_ = Stats{};
    return taken;
}

std::int64_t VideoSender::bytesSentTotal() const {
    return bytesSentTotal_.load();
}

VideoSender::Pacing VideoSender::pacing(std::size_t packets, int packetSize, int fps, int bitrateKbps,
                                        double creditBytes) {
    const double interval = intervalOf(fps);
    // At the rate the client's link takes (twice the stream's: it carries
    // bursts above the average), however few the packets: a picture of a
    // few bursts spread over half an interval whatever its size made a
    // change on a still screen wait up to 8 ms more at 60 fps. What the link
    // could have carried while the sender was quiet goes at once: a change
    // on a screen that sends little does not wait for its own picture's
    // pacing. Without a rate, half an interval.
    Pacing result;
    result.first = std::min(packets, burst);
    double budget = interval / 2;
    if (bitrateKbps > 0) {
        const double credit = std::clamp(creditBytes, 0.0, creditLimit(packetSize, fps, bitrateKbps));
        result.first = std::max(result.first, std::min(packets, static_cast<std::size_t>(credit / packetSize)));
        budget = std::clamp((double(packets) * packetSize - credit) / linkBytesPerSecond(bitrateKbps), 0.0,
                            3 * interval);
    }
    if (packets > result.first) {
        const std::size_t bursts = (packets - result.first + burst - 1) / burst;
        result.budget = budget;
        result.pause = std::chrono::microseconds(static_cast<std::int64_t>(budget / double(bursts) * 1e6));
    }
    return result;
}

double VideoSender::creditLimit(int packetSize, int fps, int bitrateKbps) {
    if (bitrateKbps <= 0) return 0;
    return std::min(linkBytesPerSecond(bitrateKbps) * intervalOf(fps), double(4 * burst) * packetSize);
}

void VideoSender::dropFrame(EncodedFrame& frame) {
    frameBuffers_->give(std::move(frame.data));
    std::lock_guard lock(statsLock_);
    ++stats_.dropped;
}

void VideoSender::arrived(EncodedFrame frame) {
    TOLVANE_CHECK_SEQUENCE(onQueue_);
    waiting_.push_back(Waiting{std::move(frame), fps_, bitrateKbps_});
    sendWaiting();
}

void VideoSender::sendWaiting() {
    TOLVANE_CHECK_SEQUENCE(onQueue_);
    while (!sending_ && !waiting_.empty()) {
        Waiting next = std::move(waiting_.front());
        waiting_.pop_front();
        if (!startFrame(next)) continue;
        if (sendBurst()) {
            // The encoder takes the frame's buffer again for a later frame.
            frameBuffers_->give(std::move(sending_->frame.data));
            sending_.reset();
        } else {
            pauseTimer_ = queue_.postDelayed(sending_->pause,
                                             common::bindWeak(weak_from_this(), &VideoSender::continueSending));
        }
    }
}

void VideoSender::continueSending() {
    TOLVANE_CHECK_SEQUENCE(onQueue_);
    if (!sending_) return;
    if (!sendBurst()) {
        pauseTimer_ =
            queue_.postDelayed(sending_->pause, common::bindWeak(weak_from_this(), &VideoSender::continueSending));
        return;
    }
    frameBuffers_->give(std::move(sending_->frame.data));
    sending_.reset();
    sendWaiting();
}

bool VideoSender::sendBurst() {
    const VideoPackets& packets = *sending_->packets;
    const std::size_t count = sending_->next == 0 ? sending_->first : burst;
    const std::size_t end = sending_->pause.count() > 0 ? std::min(packets.size(), sending_->next + count)
                                                        : packets.size();
    for (std::size_t i = sending_->next; i < end; ++i) udp_->send(packets[i]);
    sending_->next = end;
    return end == packets.size();
}

bool VideoSender::startFrame(Waiting& next) {
    EncodedFrame& frame = next.frame;
    ++packetizer_.frameIndex;
    const int waiting = --queued_;
    const bool missed = std::exchange(missedFrames_, false);
    // Frames went before the client's address was known, and the picture
    // may not change again for a while (a still screen sends nothing): the
    // client can only start from a keyframe.
    if (missed && !frame.isKeyframe && needKeyframe_) needKeyframe_();

    if (frame.isKeyframe) {
        awaitingKeyframe_ = false;
    } else if (awaitingKeyframe_) {
        // The keyframe asked for may never come (a lost request, a stalled
        // encoder); ask again rather than leave the picture frozen.
        if (clock_.now() - keyframeAskedAt_ >= keyframeRetry) {
            Log::warn("video", "still no keyframe; asking the encoder again");
            keyframeAskedAt_ = clock_.now();
            if (needKeyframe_) needKeyframe_();
        }
        dropFrame(frame);
        return false;
    } else if (waiting >= backlogLimit) {
        awaitingKeyframe_ = true;
        keyframeAskedAt_ = clock_.now();
        Log::warn("video", "the network fell behind (" + std::to_string(waiting) +
                               " frames waiting); dropping frames until a keyframe");
        if (needKeyframe_) needKeyframe_();
        dropFrame(frame);
        return false;
    }

    const double t0 = mediaTime(clock_);
    const VideoPackets& packets = packetizer_.packetize(frame);
    const double t1 = mediaTime(clock_);
    if (packets.empty()) {
        // Nothing of it can go out, and the frames after it depend on it.
        const std::size_t limit = VideoPacketizer::maxFrameBytes(packetizer_.packetSize());
        if (frame.data.size() > limit)
            Log::warn("video", "frame of " + std::to_string(frame.data.size()) + " bytes is too large to send (at most " +
                                   std::to_string(limit) + " bytes at packet size " +
                                   std::to_string(packetizer_.packetSize()) + "); dropping frames until a keyframe");
        else
            Log::error("video", "could not seal the frame's packets; dropping frames until a keyframe");
        awaitingKeyframe_ = true;
        keyframeAskedAt_ = clock_.now();
        if (needKeyframe_) needKeyframe_();
        dropFrame(frame);
        return false;
    }

    const auto size = static_cast<std::int64_t>(frame.data.size());
    {
        std::lock_guard lock(statsLock_);
        stats_.readyMs.push_back((t1 - frame.captureTime) * 1000.0);
        stats_.packetizeUs.push_back((t1 - t0) * 1000000.0);
        stats_.frames += 1;
        stats_.bytes += size;
        bytesSentTotal_ += size;
        stats_.packets += static_cast<std::int64_t>(packets.size());
        stats_.maxFrame = std::max(stats_.maxFrame, size);
        if (frame.isKeyframe) stats_.idr += 1;
    }

    // The credit grows at twice the stream's rate since the last frame
    // began; this frame takes its bytes from it (what it paces afterwards is
    // paid back by its pauses).
    const common::SteadyTime startedAt = clock_.now();
    const double limit = creditLimit(packetizer_.packetSize(), next.fps, next.bitrateKbps);
    const double gathered =
        std::chrono::duration<double>(startedAt - creditAt_).count() * linkBytesPerSecond(next.bitrateKbps);
    credit_ = limit > 0 ? std::min(limit, credit_ + gathered) : 0.0;
    const Pacing plan = pacing(packets.size(), packetizer_.packetSize(), next.fps, next.bitrateKbps, credit_);
    if (limit > 0) credit_ -= double(packets.size()) * packetizer_.packetSize();
    creditAt_ = startedAt;
    sending_ = Sending{std::move(frame), &packets, 0, plan.first, plan.pause};
    return true;
}

}  // namespace tolvane
