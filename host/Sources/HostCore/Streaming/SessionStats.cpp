// The session's side of its statistics: the 5-second pass over the senders
// and the pipeline, and the report at the end. The numbers, lines and the
// report itself are SessionStatistics'.

#include "HostCore/Media/VideoSender.h"
#include "HostCore/Streaming/Session.h"
#include "HostCore/Streaming/UDPEndpoint.h"
#include "common/Log.h"

namespace tolvane {

// Gathers one pass of video figures into a Sample, from the sender, its UDP endpoint and the
// pipeline, and passes it to statistics_ for the log lines. Without a sender the pass does
// nothing; without a pipeline the skip and stall fields keep their defaults. The closing report
// draws on the same statistics_, and windDown asks for it after cancelling the timer and before
// teardown stops the pipeline.
void Session::sampleStatistics() {
    if (!videoSender_) return;
    VideoSender::Stats st = videoSender_->takeStats();
    const auto counters = videoUDP_->takeSendCounters();
    SessionStatistics::Sample sample;
    if (video_) {
        sample.skipped = video_->takeFramesSkipped();
        const VideoPipeline::CaptureStalls stalls = video_->takeCaptureStalls();
        sample.captureStalls = stalls.count;
        sample.longestCaptureStallMs = stalls.longestMs;
        if (auto odd = video_->takeOddFrames()) {
            Log::info("stats", "capture frames not drawn: " + *odd +
                                   (services_.screenLock->isLocked() ? " (the Mac is locked)" : ""));
        }
    }
    sample.frames = st.frames;
    sample.bytes = st.bytes;
    sample.idr = st.idr;
    sample.maxFrame = st.maxFrame;
    sample.packets = st.packets;
    sample.dropped = st.dropped;
    sample.sendRetries = static_cast<std::int64_t>(counters.retries);
    sample.sendFailures = static_cast<std::int64_t>(counters.failures);
    sample.readyMs = std::move(st.readyMs);
    sample.packetizeUs = std::move(st.packetizeUs);
    for (const auto& line : statistics_.sample(std::move(sample), videoSealed_)) Log::info("stats", line);
    // Runs after the lines are logged, so whoever sees the new sample in status() can already find
    // its lines in the log.
    publish();
}

// Logs nothing when statistics_ has no report to give; the host's problems must be appended before
// the lines are made from it.
void Session::writeReport(const std::string& reason) {
    auto report = statistics_.report(services_.clock->wallNow(), reason, tvClient_);
    if (!report) return;
    report->append(*services_.problems);
    for (const auto& line : statistics_.reportLines(*report)) Log::info("report", line);
}

}  // namespace tolvane
