// The 5-second statistics, the status snapshot and the session report.

#include <algorithm>
#include <charconv>
#include <cmath>

#include "HostCore/Streaming/Session.h"
#include "common/Files.h"

namespace tolvane {

std::string fixedDecimals(double value, int decimals) {
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    if (ec != std::errc()) return std::isnan(value) ? "nan" : (value < 0 ? "-inf" : "inf");
    return std::string(buf, end);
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
           fixedDecimals(percentile(packetizeUs, 0.5), 0) + " us, p95 " + fixedDecimals(percentile(packetizeUs, 0.95), 0) +
           " us, max " + fixedDecimals(packetizeUs.empty() ? 0 : packetizeUs.back(), 0) + " us (" +
           std::to_string(readyMs.size()) + " frames)";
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
    return std::to_string(r.width) + "x" + std::to_string(r.height) + "@" + std::to_string(r.fps) + " " + r.codec + " " +
           std::to_string(r.bitrateKbps / 1000) + " Mbps for " + fixedDecimals(minutes, 1) + " min: avg " +
           fixedDecimals(r.avgFps, 1) + " fps (min " + fixedDecimals(r.minFps, 1) + "), " + fixedDecimals(r.avgMbps, 1) +
           " Mbps, " + std::to_string(r.keyframeRequests) + " hiccups (" +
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
