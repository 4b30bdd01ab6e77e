#pragma once
// Judges each quality report and, after enough bad or good windows in a row
// and a cool-down, steps the stream's frame rate and bit rate down or back up.
// Streams through the remote-access tunnel have a lower floor, step down
// towards the rate that actually arrived, and cap the frame size.
//
// No lock of its own: the session calls it from its report handling only.

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <vector>

#include "HostCore/Media/QualityReport.h"

namespace tolvane {

class QualityController {
public:
    struct Policy {
        int badWindowsToStepDown = 2;
        int goodWindowsToStepUp = 10;
        double cooldown = 3.0;            // seconds between two changes
        double bitrateStepDown = 0.75;
        double bitrateStepUp = 1.15;
        double bitrateFloorFraction = 0.5;
        std::int64_t bitrateFloorKbps = 10000;
        std::int64_t lowestFps = 40;
        std::int64_t tunneledFloorKbps = 1000;
        double tunneledLinkShare = 0.85;
        double tunneledBusyShare = 0.5;
        double keyframeSeconds = 0.5;
    };

    class Verdict {
    public:
        enum class Kind { bad, good, neither };
        static Verdict bad(QualityReason reason) { return Verdict(Kind::bad, reason); }
        static Verdict good() { return Verdict(Kind::good, QualityReason::recovered); }
        static Verdict neither() { return Verdict(Kind::neither, QualityReason::recovered); }
        Kind kind() const { return kind_; }
        // Meaningful for bad verdicts only.
        QualityReason reason() const { return reason_; }
        bool operator==(const Verdict& o) const {
            return kind_ == o.kind_ && (kind_ != Kind::bad || reason_ == o.reason_);
        }

    private:
        Verdict(Kind k, QualityReason r) : kind_(k), reason_(r) {}
        Kind kind_;
        QualityReason reason_;
    };

    struct Size {
        int width = 0, height = 0;
        bool operator==(const Size&) const = default;
    };

    static constexpr int smallStartRTTMs = 100;

    QualityController(std::int64_t fps, std::int64_t bitrateKbps, bool tunneled, Policy policy);
    // With the default policy.
    QualityController(std::int64_t fps, std::int64_t bitrateKbps, bool tunneled);

    Verdict verdict(const QualityReport& report) const;
    // `now`: uptime in seconds; `sentKbps`: what the host sent in the window.
    std::optional<QualityChange> handle(const QualityReport& report, double now, std::optional<std::int64_t> sentKbps);
    void reset();

    std::int64_t fps() const { return fps_; }
    std::int64_t bitrateKbps() const;
    std::int64_t floorKbps() const;
    std::optional<std::int64_t> measuredLinkKbps() const;
    std::optional<std::int64_t> keyframeLimitBytes() const;
    std::int64_t fullRateKbps() const { return fullRateKbps_; }
    const std::vector<std::int64_t>& fpsLadder() const { return fpsLadder_; }
    const Policy& policy() const { return policy_; }

    // For the launch of a tunneled session: half the size (each rounded down
    // to even) when the round trip is known, above smallStartRTTMs and the
    // width above 1600; otherwise the size unchanged.
    static Size tunneledStartSize(int width, int height, std::optional<int> rttMs);

private:
    struct Window {
        std::optional<std::int64_t> received, sent;
    };
    bool linkWasBusy() const;
    bool stepDown(QualityReason reason);
    QualityChange change(double now, QualityReason reason);

    const std::int64_t configuredFps_;
    const std::int64_t configuredKbps_;
    const Policy policy_;
    const bool tunneled_;
    std::vector<std::int64_t> fpsLadder_;  // highest first

    std::int64_t fps_;
    std::int64_t fullRateKbps_;
    int badRun_ = 0, goodRun_ = 0;
    double lastChange_ = -std::numeric_limits<double>::infinity();
    std::deque<std::int64_t> received_;  // last five windows, kbit/s
    Window lastWindow_;
};

}  // namespace tolvane
