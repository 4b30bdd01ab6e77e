// The 5-second statistics, the status snapshot and the session report.

#include <algorithm>
#include <charconv>
#include <cmath>

#include "HostCore/Core/Log.h"
#include "HostCore/Media/VideoSender.h"
#include "HostCore/Streaming/Session.h"
#include "HostCore/Streaming/UDPEndpoint.h"
#include "common/Files.h"

namespace tolvane {

std::string fixedDecimals(double value, int decimals) {
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    if (ec != std::errc()) return std::isnan(value) ? "nan" : (value < 0 ? "-inf" : "inf");
    return std::string(buf, end);
}

std::string shortestDecimal(double value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string s(buf, ec == std::errc() ? end : buf);
    if (s.find_first_of(".en") == std::string::npos) s += ".0";
    return s;
}

HostStatus Session::status() const {
    HostStatus s;
    s.streaming = true;
    s.client = clientIP_;
    s.since = startedAt_;
    s.clientName = clientName;
    std::lock_guard guard(lock_);
    if (latestNumbers_) {
        s.fps = latestNumbers_->first;
        s.mbps = latestNumbers_->second;
    }
    if (reportBase_) {
        s.settings = std::to_string(reportBase_->width) + "\xC3\x97" + std::to_string(reportBase_->height) +
                     " \xC2\xB7 " + reportBase_->codec;
    }
    if (!latestSampleValue_.empty()) s.lastSample = latestSampleValue_;
    s.hiccups = acc_.keyframeRequests;
    return s;
}

void Session::sampleStatistics() {
    auto sender = videoSender();
    if (!sender) return;
    const VideoSender::Stats st = sender->takeStats();
    std::int64_t keyframeRequests;
    bool sealed;
    {
        std::lock_guard guard(lock_);
        keyframeRequests = std::exchange(keyframeRequests_, 0);
        sealed = videoSealed_;
    }
    const auto counters = videoUDP_->takeSendCounters();
    int skipped = 0;
    VideoPipeline::CaptureStalls stalls;
    if (auto video = this->video()) {
        skipped = video->takeFramesSkipped();
        stalls = video->takeCaptureStalls();
        if (auto odd = video->takeOddFrames()) {
            Log::info("stats", "capture frames not drawn: " + *odd +
                                   (services_.screenLock->isLocked() ? " (the Mac is locked)" : ""));
        }
    }
    SessionAccumulator::Window window;
    window.frames = st.frames;
    window.bytes = st.bytes;
    window.maxFrame = st.maxFrame;
    window.keyframeRequests = keyframeRequests;
    window.sendFailures = static_cast<std::int64_t>(counters.failures);
    window.skipped = skipped;
    window.captureStalls = stalls.count;
    window.longestCaptureStallMs = stalls.longestMs;
    {
        std::lock_guard guard(lock_);
        const auto [fps, mbps] = acc_.add(window);
        latestSampleValue_ = sampleText(fps, mbps);
        latestNumbers_ = std::make_pair(fps, mbps);
    }
    Sample sample;
    sample.frames = st.frames;
    sample.bytes = st.bytes;
    sample.idr = st.idr;
    sample.maxFrame = st.maxFrame;
    sample.packets = st.packets;
    sample.dropped = st.dropped;
    sample.keyframeRequests = keyframeRequests;
    sample.sendRetries = static_cast<std::int64_t>(counters.retries);
    sample.sendFailures = static_cast<std::int64_t>(counters.failures);
    sample.skipped = skipped;
    sample.captureStalls = stalls.count;
    Log::info("stats", statsLine(sample));
    if (!st.readyMs.empty()) Log::info("stats", latencyLine(st.readyMs, st.packetizeUs, sealed));
}

void Session::writeReport(const std::string& reason) {
    SessionReport report;
    SessionAccumulator acc;
    {
        std::lock_guard guard(lock_);
        if (!reportBase_) return;
        report = *reportBase_;
        acc = acc_;
    }
    if (!acc.fill(report)) return;
    report.end = services_.clock->wallNow();
    report.client = clientIP_;
    report.endReason = reason;

    std::vector<std::pair<double, std::int64_t>> timeline;
    std::vector<SessionReport::Adaptation> adaptations;
    bool tv;
    {
        std::lock_guard guard(lock_);
        timeline = fpsTimeline_;
        adaptations = adaptations_;
        tv = tvClient_;
    }
    if (tv) {
        const double end = std::chrono::duration<double>(report.end - startedAt_).count();
        if (auto applied = appliedFps(timeline, end)) {
            report.appliedFpsAvg = std::round(applied->first * 10) / 10;
            report.appliedFpsMin = applied->second;
            report.adaptations = adaptations;
        }
    }
    report.append(*services_.problems);
    Log::info("report", reportLine(report));
    if (!adaptations.empty()) {
        Log::info("report", adaptationsLine(adaptations.size(), report.appliedFpsAvg, report.appliedFpsMin));
    }
}

Session::DisplayPixels Session::displayPixels(std::int64_t width, std::int64_t height, double scale) {
    const bool scaleSet = common::environment("VDHOST_SCALE").has_value();
    if (width >= 2800 && !scaleSet) return {width / 2 * 2, height / 2 * 2, true};
    if (width < 2000 || !(scale > 1)) return {width, height, false};
    const auto side = [scale](std::int64_t v) {
        const auto scaled = static_cast<std::int64_t>(std::round(double(v) / scale));
        return scaled * 2 / 4 * 4;
    };
    return {side(width), side(height), true};
}

std::optional<std::pair<double, std::int64_t>> Session::appliedFps(
    const std::vector<std::pair<double, std::int64_t>>& timeline, double end) {
    if (timeline.empty() || !(end > timeline.front().first)) return std::nullopt;
    double weighted = 0;
    std::int64_t lowest = timeline.front().second;
    for (std::size_t i = 0; i < timeline.size(); ++i) {
        const double next = i + 1 < timeline.size() ? timeline[i + 1].first : end;
        const double held = std::max(0.0, std::min(end, next) - timeline[i].first);
        weighted += held * double(timeline[i].second);
        lowest = std::min(lowest, timeline[i].second);
    }
    return std::make_pair(weighted / (end - timeline.front().first), lowest);
}

double Session::percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const auto n = static_cast<std::int64_t>(sorted.size());
    const auto k = static_cast<std::int64_t>(std::ceil(p * double(n)));
    const auto index = std::clamp<std::int64_t>(std::max<std::int64_t>(k - 1, 0), 0, n - 1);
    return sorted[static_cast<std::size_t>(index)];
}

std::string Session::latencyLine(std::vector<double> readyMs, std::vector<double> packetizeUs, bool encrypted) {
    std::sort(readyMs.begin(), readyMs.end());
    std::sort(packetizeUs.begin(), packetizeUs.end());
    return "capture to sealed p50 " + fixedDecimals(percentile(readyMs, 0.5), 2) + " ms, p95 " +
           fixedDecimals(percentile(readyMs, 0.95), 2) + " ms; packetize" + (encrypted ? " and seal" : "") + " p50 " +
           fixedDecimals(percentile(packetizeUs, 0.5), 0) + " us, p95 " +
           fixedDecimals(percentile(packetizeUs, 0.95), 0) + " us, max " +
           fixedDecimals(packetizeUs.empty() ? 0 : packetizeUs.back(), 0) + " us (" + std::to_string(readyMs.size()) +
           " frames)";
}

std::optional<std::int64_t> Session::sentKbps(std::optional<std::pair<std::int64_t, double>> since,
                                              std::optional<std::int64_t> bytes, double now) {
    if (!since || !bytes) return std::nullopt;
    const double elapsed = now - since->second;
    if (elapsed < 0.2) return std::nullopt;
    const double sent = double(std::max<std::int64_t>(0, *bytes - since->first));
    return static_cast<std::int64_t>(sent * 8 / (elapsed * 1000));
}

std::string Session::sampleText(double fps, double mbps) {
    return fixedDecimals(fps, 0) + " fps, " + fixedDecimals(mbps, 1) + " Mbps";
}

std::string Session::reportLine(const SessionReport& r) {
    const double seconds = std::chrono::duration<double>(r.end - r.start).count();
    const double minutes = std::max(seconds / 60, 1.0 / 60);
    return std::to_string(r.width) + "x" + std::to_string(r.height) + "@" + std::to_string(r.fps) + " " + r.codec +
           " " + std::to_string(r.bitrateKbps / 1000) + " Mbps for " + fixedDecimals(minutes, 1) + " min: avg " +
           fixedDecimals(r.avgFps, 1) + " fps (min " + fixedDecimals(r.minFps, 1) + "), " +
           fixedDecimals(r.avgMbps, 1) + " Mbps, " + std::to_string(r.keyframeRequests) + " hiccups (" +
           fixedDecimals(double(r.keyframeRequests) / minutes, 2) + "/min), " + std::to_string(r.skippedFrames) +
           " skipped";
}

std::string Session::adaptationsLine(std::size_t count, std::optional<double> avg, std::optional<std::int64_t> min) {
    return std::to_string(count) + " quality changes; applied fps avg " + fixedDecimals(avg.value_or(0), 1) + ", min " +
           std::to_string(min.value_or(0));
}

std::string Session::statsLine(const Sample& s) {
    const double fps = double(s.frames) / sampleSeconds;
    const double mbps = double(s.bytes) * 8 / sampleSeconds / 1000000;
    const std::int64_t average = s.frames < 1 ? 0 : s.bytes / s.frames / 1024;
    return fixedDecimals(fps, 1) + " fps sent, " + fixedDecimals(mbps, 1) + " Mbps, avg " + std::to_string(average) +
           " KB, max " + std::to_string(s.maxFrame / 1024) + " KB, " + std::to_string(s.idr) + " keyframes, " +
           std::to_string(s.keyframeRequests) + " keyframe requests, " + std::to_string(s.packets) + " packets, " +
           std::to_string(s.sendRetries) + " send retries, " + std::to_string(s.sendFailures) + " send failures, " +
           std::to_string(s.skipped) + " frames skipped (encoder busy), " + std::to_string(s.dropped) +
           " dropped (network behind), " + std::to_string(s.captureStalls) + " capture stalls";
}

}  // namespace tolvane
