#pragma once
// The statistics of one session as a value: fed the 5-second samples, the
// client's keyframe requests and the quality changes, it yields the log
// lines, the numbers the status shows and the report of the finished
// session. It reads no clock and calls nothing; the session owns one and
// feeds it on its sequence.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HostCore/Streaming/HostStatus.h"
#include "HostCore/System/SessionReport.h"
#include "common/Strings.h"

namespace tolvane {

class SessionStatistics {
public:
    // The numbers of one 5-second pass, as its "stats" line shows them, and
    // what the pass measured besides.
    struct Sample {
        std::int64_t frames = 0, bytes = 0, idr = 0, maxFrame = 0, packets = 0, dropped = 0;
        std::int64_t keyframeRequests = 0, sendRetries = 0, sendFailures = 0, skipped = 0, captureStalls = 0;
        std::int64_t longestCaptureStallMs = 0;
        // Per frame: capture to sealed (ms) and packetising (us); may be empty.
        std::vector<double> readyMs;
        std::vector<double> packetizeUs;
    };
    static constexpr double sampleSeconds = SessionAccumulator::windowSeconds;

    // The picture the stream started with (the report's base: size, codec,
    // bit rate, display, start); the status shows its settings from then on.
    void started(SessionReport base);
    // Restarts the quality record: the stream runs at `fps` from `t` seconds
    // after the start; `sentBytes` were sent by uptime `now` (none without a
    // video sender).
    void qualityStarted(std::int64_t fps, double t, std::optional<std::int64_t> sentBytes, double now);
    // One keyframe request of the client; counted in the next sample.
    void keyframeRequested() { ++keyframeRequests_; }
    // The kbit/s the video sender sent since the last point measured (see
    // sentKbps); the point moves on when a rate came out or there was none.
    std::optional<std::int64_t> sentSince(std::optional<std::int64_t> sentBytes, double now);
    // The quality changed `t` seconds after the start (fps before and after).
    void adapted(double t, std::int64_t fpsBefore, std::int64_t fps, std::int64_t bitrateKbps, std::string reason);

    // One 5-second pass; its keyframe requests are those counted since the
    // previous one. Answers the lines to log ("stats", then the latency line
    // when frames were timed).
    std::vector<std::string> sample(Sample sample, bool sealed);

    // What the status shows of these statistics.
    void fillStatus(HostStatus& status) const;

    // The report of the session ended at `end` for `reason` (none when it
    // never streamed or no pass closed); a companion client's report carries
    // the applied frame rate and the quality changes.
    std::optional<SessionReport> report(std::chrono::system_clock::time_point end, const std::string& reason,
                                        bool companionClient) const;
    // The "report" lines of a finished session: the report, then its
    // quality changes when there were any.
    std::vector<std::string> reportLines(const SessionReport& report) const;

    // The pieces, free of state.

    // The applied frame rate over a timeline of (seconds since start, fps):
    // (time-weighted average up to `end`, lowest fps); none for an empty
    // timeline or an end not after its first entry.
    static std::optional<std::pair<double, std::int64_t>> appliedFps(
        const std::vector<std::pair<double, std::int64_t>>& timeline, double end);
    // Nearest-rank percentile of an ascending list; 0 when empty.
    static double percentile(const std::vector<double>& sorted, double p);
    static std::string latencyLine(std::vector<double> readyMs, std::vector<double> packetizeUs, bool encrypted);
    // kbit/s sent since the previous (bytes, uptime) point; none when either
    // point is missing or less than 0.2 s passed.
    static std::optional<std::int64_t> sentKbps(std::optional<std::pair<std::int64_t, double>> since,
                                                std::optional<std::int64_t> bytes, double now);
    static std::string statsLine(const Sample& sample);
    // "%.0f fps, %.1f Mbps"
    static std::string sampleText(double fps, double mbps);
    // The "report" line of a finished session.
    static std::string reportLine(const SessionReport& report);
    // The "report" line on its quality changes.
    static std::string adaptationsLine(std::size_t count, std::optional<double> appliedFpsAvg,
                                       std::optional<std::int64_t> appliedFpsMin);

private:
    std::int64_t keyframeRequests_ = 0;  // since the last sample
    SessionAccumulator acc_;
    std::optional<SessionReport> base_;
    std::optional<std::pair<double, double>> latest_;  // (fps, Mbps) of the last sample
    std::optional<std::pair<std::int64_t, double>> sentAtLastReport_;
    std::vector<SessionReport::Adaptation> adaptations_;
    std::vector<std::pair<double, std::int64_t>> fpsTimeline_;
};

// A number with a fixed count of decimals, as "%.Nf" prints it in the C locale.
std::string fixedDecimals(double value, int decimals);
using common::shortestDecimal;

}  // namespace tolvane
