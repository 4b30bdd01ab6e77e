// The statistics of one session: samples, quality changes, status numbers
// and the report.

#include "HostCore/Streaming/SessionStatistics.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tolvane {

// std::to_chars pays no heed to the locale, so a decimal comma can't get into the text. The 400
// characters hold the longest finite double, 309 integer digits with sign and point, and up to 89
// decimals.
std::string fixedDecimals(double value, int decimals) {
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    if (ec != std::errc()) return std::isnan(value) ? "nan" : (value < 0 ? "-inf" : "inf");
    return std::string(buf, end);
}

// Replaces the base alone. The accumulated passes, the pending keyframe requests and the quality
// record stay as they were.
void SessionStatistics::started(SessionReport base) {
    base_ = std::move(base);
}

void SessionStatistics::qualityStarted(std::int64_t fps, double t, std::optional<std::int64_t> sentBytes, double now) {
    // Without a total there is no point to measure from, so an older one is dropped and sentSince
    // takes the first total it gets as the new point.
    if (sentBytes)
        sentAtLastReport_ = std::make_pair(*sentBytes, now);
    else
        sentAtLastReport_.reset();
    adaptations_.clear();
    // The timeline now has exactly one entry, the start of the record. Calls to adapted append to
    // it, so their times must not run backwards or appliedFps would weigh the entries wrongly.
    fpsTimeline_ = {{t, fps}};
}

std::optional<std::int64_t> SessionStatistics::sentSince(std::optional<std::int64_t> sentBytes, double now) {
    const auto rate = sentKbps(sentAtLastReport_, sentBytes, now);
    // A call that comes too soon for a rate leaves the point alone, so short gaps add up: with the
    // point at 10 s, a call at 10.1 gives nothing and one at 10.25 measures the whole 0.25 s.
    if (sentBytes && (rate || !sentAtLastReport_)) sentAtLastReport_ = std::make_pair(*sentBytes, now);
    return rate;
}

void SessionStatistics::adapted(double t, std::int64_t fpsBefore, std::int64_t fps, std::int64_t bitrateKbps,
                                std::string reason) {
    // The time is rounded to tenths for the report, while the timeline below keeps the exact one
    // for the average.
    adaptations_.push_back({std::round(t * 10) / 10, fps, bitrateKbps, std::move(reason)});
    // A change of bit rate alone is listed as an adaptation but adds no timeline entry, since the
    // frame rate held before simply goes on.
    if (fps != fpsBefore) fpsTimeline_.emplace_back(t, fps);
}

std::vector<std::string> SessionStatistics::sample(Sample sample, bool sealed) {
    // Takes the count and zeroes it in one step, so a request belongs to one pass. Whatever the
    // caller put in this field is overwritten.
    sample.keyframeRequests = std::exchange(keyframeRequests_, 0);
    SessionAccumulator::Window window;
    window.frames = sample.frames;
    window.bytes = sample.bytes;
    window.maxFrame = sample.maxFrame;
    window.keyframeRequests = sample.keyframeRequests;
    window.sendFailures = sample.sendFailures;
    window.skipped = sample.skipped;
    window.captureStalls = sample.captureStalls;
    window.longestCaptureStallMs = sample.longestCaptureStallMs;
    // The accumulator gets the window before anything is formatted. The key frame, packet, retry
    // and drop counts are not part of it and go to the "stats" line alone.
    latest_ = acc_.add(window);
    std::vector<std::string> lines{statsLine(sample)};
    if (!sample.readyMs.empty()) lines.push_back(latencyLine(sample.readyMs, sample.packetizeUs, sealed));
    return lines;
}

// Writes just what is known: without a pass the rates and the sample text in the status keep their
// values, and without a base the settings do. The hiccups are written in either case.
void SessionStatistics::fillStatus(HostStatus& s) const {
    if (latest_) {
        s.fps = latest_->first;
        s.mbps = latest_->second;
        s.lastSample = sampleText(latest_->first, latest_->second);
    }
    if (base_) {
        // The escapes are the UTF-8 bytes of the multiplication sign and the middle dot, as in
        // "1920×1080 · H.264".
        s.settings =
            std::to_string(base_->width) + "\xC3\x97" + std::to_string(base_->height) + " \xC2\xB7 " + base_->codec;
    }
    s.hiccups = acc_.keyframeRequests;
}

std::optional<SessionReport> SessionStatistics::report(std::chrono::system_clock::time_point end,
                                                       const std::string& reason, bool companionClient) const {
    if (!base_) return std::nullopt;
    // Works on a copy, so the base stays as it was and the report can be asked for again, with
    // another end if need be.
    SessionReport report = *base_;
    if (!acc_.fill(report)) return std::nullopt;
    report.end = end;
    report.endReason = reason;
    if (companionClient) {
        // Measured from the report's own start, the same zero point the timeline's times count
        // from.
        const double seconds = std::chrono::duration<double>(report.end - report.start).count();
        // When the session ended no later than its quality record began, there is no average, and
        // the list of changes is left out with it.
        if (auto applied = appliedFps(fpsTimeline_, seconds)) {
            report.appliedFpsAvg = std::round(applied->first * 10) / 10;
            report.appliedFpsMin = applied->second;
            report.adaptations = adaptations_;
        }
    }
    return report;
}

std::vector<std::string> SessionStatistics::reportLines(const SessionReport& report) const {
    std::vector<std::string> lines{reportLine(report)};
    if (!adaptations_.empty()) {
        lines.push_back(adaptationsLine(adaptations_.size(), report.appliedFpsAvg, report.appliedFpsMin));
    }
    return lines;
}

std::optional<std::pair<double, std::int64_t>> SessionStatistics::appliedFps(
    const std::vector<std::pair<double, std::int64_t>>& timeline, double end) {
    // Written as a negated comparison so that a NaN end is refused too. Past this check the
    // divisor at the end is above zero.
    if (timeline.empty() || !(end > timeline.front().first)) return std::nullopt;
    double weighted = 0;
    std::int64_t lowest = timeline.front().second;
    for (std::size_t i = 0; i < timeline.size(); ++i) {
        const double next = i + 1 < timeline.size() ? timeline[i + 1].first : end;
        // An entry holds until the next one or until the end, whichever comes first. One that
        // starts after the end would give a negative time, which is raised to 0; its frame rate
        // still counts for the lowest.
        const double held = std::max(0.0, std::min(end, next) - timeline[i].first);
        weighted += held * double(timeline[i].second);
        lowest = std::min(lowest, timeline[i].second);
    }
    // Divides by the time since the first entry, not since the session's start. For 60 fps from 0
    // s and 30 fps from 10 s up to 20 s that is (600 + 300) / 20 = 45.
    return std::make_pair(weighted / (end - timeline.front().first), lowest);
}

double SessionStatistics::percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const auto n = static_cast<std::int64_t>(sorted.size());
    // The rank counts from 1, hence the k - 1 below. A p of 0 gives rank 0, which is raised to the
    // first element, and a p above 1 ends at the last.
    const auto k = static_cast<std::int64_t>(std::ceil(p * double(n)));
    const auto index = std::clamp<std::int64_t>(std::max<std::int64_t>(k - 1, 0), 0, n - 1);
    return sorted[static_cast<std::size_t>(index)];
}

// Takes both lists by value because it sorts them; percentile needs ascending input, and the
// maximum is then the last element.
std::string SessionStatistics::latencyLine(std::vector<double> readyMs, std::vector<double> packetizeUs,
                                           bool encrypted) {
    std::sort(readyMs.begin(), readyMs.end());
    std::sort(packetizeUs.begin(), packetizeUs.end());
    return "capture to sealed p50 " + fixedDecimals(percentile(readyMs, 0.5), 2) + " ms, p95 " +
           fixedDecimals(percentile(readyMs, 0.95), 2) + " ms; packetize" + (encrypted ? " and seal" : "") + " p50 " +
           fixedDecimals(percentile(packetizeUs, 0.5), 0) + " us, p95 " +
           fixedDecimals(percentile(packetizeUs, 0.95), 0) + " us, max " +
           fixedDecimals(packetizeUs.empty() ? 0 : packetizeUs.back(), 0) + " us (" + std::to_string(readyMs.size()) +
           " frames)";
}

std::optional<std::int64_t> SessionStatistics::sentKbps(std::optional<std::pair<std::int64_t, double>> since,
                                                        std::optional<std::int64_t> bytes, double now) {
    if (!since || !bytes) return std::nullopt;
    const double elapsed = now - since->second;
    // Too short a gap would make the rate jumpy. The check also turns away a zero or negative gap
    // before the division.
    if (elapsed < 0.2) return std::nullopt;
    // A total lower than the previous one, as after a counter restart, counts as nothing sent
    // rather than as a negative rate.
    const double sent = double(std::max<std::int64_t>(0, *bytes - since->first));
    return static_cast<std::int64_t>(sent * 8 / (elapsed * 1000));
}

std::string SessionStatistics::sampleText(double fps, double mbps) {
    return fixedDecimals(fps, 0) + " fps, " + fixedDecimals(mbps, 1) + " Mbps";
}

std::string SessionStatistics::reportLine(const SessionReport& r) {
    const double seconds = std::chrono::duration<double>(r.end - r.start).count();
    // Counts at least one second, which keeps the hiccups per minute finite for a session of no
    // length.
    const double minutes = std::max(seconds / 60, 1.0 / 60);
    return std::to_string(r.width) + "x" + std::to_string(r.height) + "@" + std::to_string(r.fps) + " " + r.codec +
           " " + std::to_string(r.bitrateKbps / 1000) + " Mbps for " + fixedDecimals(minutes, 1) + " min: avg " +
           fixedDecimals(r.avgFps, 1) + " fps (min " + fixedDecimals(r.minFps, 1) + "), " +
           fixedDecimals(r.avgMbps, 1) + " Mbps, " + std::to_string(r.keyframeRequests) + " hiccups (" +
           fixedDecimals(double(r.keyframeRequests) / minutes, 2) + "/min), " + std::to_string(r.skippedFrames) +
           " skipped";
}

std::string SessionStatistics::adaptationsLine(std::size_t count, std::optional<double> avg,
                                               std::optional<std::int64_t> min) {
    return std::to_string(count) + " quality changes; applied fps avg " + fixedDecimals(avg.value_or(0), 1) + ", min " +
           std::to_string(min.value_or(0));
}

std::string SessionStatistics::statsLine(const Sample& s) {
    const double fps = double(s.frames) / sampleSeconds;
    const double mbps = double(s.bytes) * 8 / sampleSeconds / 1000000;
    // Both divisions drop the remainder: 12500000 bytes in 298 frames are 41946 per frame and 40
    // KB. Without frames the average is 0, which avoids dividing by zero.
    const std::int64_t average = s.frames < 1 ? 0 : s.bytes / s.frames / 1024;
    return fixedDecimals(fps, 1) + " fps sent, " + fixedDecimals(mbps, 1) + " Mbps, avg " + std::to_string(average) +
           " KB, max " + std::to_string(s.maxFrame / 1024) + " KB, " + std::to_string(s.idr) + " keyframes, " +
           std::to_string(s.keyframeRequests) + " keyframe requests, " + std::to_string(s.packets) + " packets, " +
           std::to_string(s.sendRetries) + " send retries, " + std::to_string(s.sendFailures) + " send failures, " +
           std::to_string(s.skipped) + " frames skipped (encoder busy), " + std::to_string(s.dropped) +
           " dropped (network behind), " + std::to_string(s.captureStalls) + " capture stalls";
}

}  // namespace tolvane
