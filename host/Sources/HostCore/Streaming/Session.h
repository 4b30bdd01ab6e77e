#pragma once
// One streaming session with one client.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HostCore/System/SessionReport.h"

namespace tolvane {

class Session {
public:
    // The display-size policy: (pixel width, pixel height, HiDPI) of the
    // virtual display for a stream of width by height. Reads whether the
    // environment holds VDHOST_SCALE.
    struct DisplayPixels {
        std::int64_t width = 0;
        std::int64_t height = 0;
        bool hiDPI = false;
        bool operator==(const DisplayPixels&) const = default;
    };
    static DisplayPixels displayPixels(std::int64_t width, std::int64_t height, double scale);

    // Statistics and report (the numbers are always written in the C locale).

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

    // The numbers of one 5-second pass, as its "stats" line shows them.
    struct Sample {
        std::int64_t frames = 0, bytes = 0, idr = 0, maxFrame = 0, packets = 0, dropped = 0;
        std::int64_t keyframeRequests = 0, sendRetries = 0, sendFailures = 0, skipped = 0, captureStalls = 0;
    };
    static constexpr double sampleSeconds = 5.0;
    static std::string statsLine(const Sample& sample);
    // "%.0f fps, %.1f Mbps"
    static std::string sampleText(double fps, double mbps);
    // The "report" line of a finished session.
    static std::string reportLine(const SessionReport& report);
    // The "report" line on its quality changes.
    static std::string adaptationsLine(std::size_t count, std::optional<double> appliedFpsAvg,
                                       std::optional<std::int64_t> appliedFpsMin);
};

// A number with a fixed count of decimals, as "%.Nf" prints it in the C locale.
std::string fixedDecimals(double value, int decimals);

}  // namespace tolvane
