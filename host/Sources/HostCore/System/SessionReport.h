#pragma once
// One record per finished streaming session, appended as one JSON line to
// "sessions.jsonl" in the logs folder, and the statistics a session gathers
// for it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvane {

struct SessionReport {
    struct Adaptation {
        double t = 0;  // seconds since the session's start
        std::int64_t fps = 0;
        std::int64_t bitrateKbps = 0;
        std::string reason;
        bool operator==(const Adaptation&) const = default;
    };

    std::chrono::system_clock::time_point start;
    std::chrono::system_clock::time_point end;
    std::string client;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t fps = 0;
    std::string codec;
    std::int64_t bitrateKbps = 0;
    std::string display;
    double avgFps = 0;
    double minFps = 0;
    double avgMbps = 0;
    double peakMbps = 0;
    std::int64_t keyframeRequests = 0;
    std::int64_t sendFailures = 0;
    std::int64_t skippedFrames = 0;
    std::int64_t maxFrameKB = 0;
    std::string endReason;
    std::string source;
    std::optional<std::vector<Adaptation>> adaptations;
    std::optional<double> appliedFpsAvg;
    std::optional<std::int64_t> appliedFpsMin;
    std::optional<std::int64_t> captureStalls;
    std::optional<std::int64_t> longestCaptureStallMs;

    // One compact JSON line (keys sorted, dates in ISO 8601, absent optional
    // fields left out), without the line break.
    std::string json() const;
    // Appends the line to "sessions.jsonl" in the logs folder; a failure is
    // logged, not thrown.
    void append() const;
    void append(const std::filesystem::path& file) const;
};

// The statistics of one session, filled by its 5-second passes.
struct SessionAccumulator {
    std::vector<std::pair<double, double>> samples;  // (fps, Mbps)
    std::int64_t keyframeRequests = 0;
    std::int64_t sendFailures = 0;
    std::int64_t skipped = 0;
    std::int64_t maxFrame = 0;  // bytes
    std::int64_t captureStalls = 0;
    std::int64_t longestCaptureStallMs = 0;
};

}  // namespace tolvane
