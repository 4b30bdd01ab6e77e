#pragma once
// One record per finished streaming session, appended as one JSON line to
// "sessions.jsonl" in the logs folder; reading the file back (damaged lines
// are skipped and warned about once per process); the texts the recent
// sessions list shows; and the statistics a session gathers for it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/Status.h"

namespace tolvane {

class HostProblems;

struct SessionReport {
    struct Adaptation {
        double t = 0;  // seconds since the session's start, one decimal
        std::int64_t fps = 0;
        std::int64_t bitrateKbps = 0;
        std::string reason;
        bool operator==(const Adaptation&) const = default;
    };

    std::chrono::system_clock::time_point start;
    std::chrono::system_clock::time_point end;
    std::string client;
    // The laptop's name, as it gave it at launch.
    std::optional<std::string> clientName;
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
    std::string source = "live";
    std::optional<std::vector<Adaptation>> adaptations;
    std::optional<double> appliedFpsAvg;
    std::optional<std::int64_t> appliedFpsMin;
    std::optional<std::int64_t> captureStalls;
    std::optional<std::int64_t> longestCaptureStallMs;

    bool operator==(const SessionReport&) const = default;

    // One compact JSON line (keys sorted, dates in ISO 8601 with whole
    // seconds, absent optional fields left out), without the line break.
    // Throws std::invalid_argument for a value JSON cannot hold (a
    // non-finite double).
    std::string json() const;
    // Decodes one line; nothing when it is not a session report.
    static std::optional<SessionReport> decode(std::string_view line);

    // Appends the line to `fileURL()`; a failure is logged and shown in
    // `problems` under the key "sessions.jsonl" until an append succeeds.
    // Never throws.
    void append(HostProblems& problems) const;
    // Appends the line to `file` (created 0600 with its folders); a failure
    // is HostError::saveFailed's status.
    common::Status append(const std::filesystem::path& file) const;

    // "sessions.jsonl" in the logs folder.
    static std::filesystem::path fileURL();
    static std::vector<SessionReport> load();
    // The records of `file` in file order; a missing or unreadable file has none.
    static std::vector<SessionReport> load(const std::filesystem::path& file);
    struct Parsed {
        std::vector<SessionReport> records;
        std::vector<std::size_t> badLines;  // counted from 1
    };
    static Parsed parse(std::string_view text);
    // The last n records of fileURL(), newest first.
    static std::vector<SessionReport> recent(std::size_t n);
    // A plain-text table of the last n records of fileURL(), oldest first.
    static std::string table(std::size_t last);
    static std::string table(const std::vector<SessionReport>& records, const std::filesystem::path& file);
    static std::string lengthText(double seconds);
    static std::string dataText(double bytes);

    // Derived values.
    double length() const;
    double minutes() const;
    double requestsPerMinute() const;
    double bytesSent() const;
    std::string lengthText() const { return lengthText(length()); }
    std::string pictureText() const;
    std::string averageFpsText() const;
    std::string dataSentText() const { return dataText(bytesSent()); }

private:
    static void reportBadLines(const std::vector<std::size_t>& bad, const std::filesystem::path& file,
                               std::string_view text);
};

// The statistics of one session, filled by its 5-second passes and read once
// when it ends. It has no lock: only the statistics tick writes it.
struct SessionAccumulator {
    std::vector<std::pair<double, double>> samples;  // (fps, Mbps) per window
    std::int64_t keyframeRequests = 0;               // all windows but the first
    std::int64_t sendFailures = 0;
    std::int64_t skipped = 0;
    std::int64_t maxFrame = 0;  // bytes
    std::int64_t captureStalls = 0;
    std::int64_t longestCaptureStallMs = 0;

    // The figures of one closed 5-second window.
    struct Window {
        std::int64_t frames = 0;
        std::int64_t bytes = 0;
        std::int64_t maxFrame = 0;  // bytes
        std::int64_t keyframeRequests = 0;
        std::int64_t sendFailures = 0;
        std::int64_t skipped = 0;
        std::int64_t captureStalls = 0;
        std::int64_t longestCaptureStallMs = 0;
    };
    static constexpr double windowSeconds = 5.0;
    // Adds a window; the key-frame requests of the first are dropped.
    // Answers the window's (fps, Mbps).
    std::pair<double, double> add(const Window& window);
    // Fills the measured fields of `report` (averages and extremes over the
    // windows but the first when there are two or more; counts; stalls).
    // False, leaving it untouched, when no window closed.
    bool fill(SessionReport& report) const;
};

}  // namespace tolvane
