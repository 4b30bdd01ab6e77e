#pragma once
// The engine's pacing of file transfers by the picture's quality (one per
// engine, in its EngineContext). Each
// quality verdict of the companion client is reported here: struggling
// reports step the allowed rate down (20, 10, 5, 2.5, 2 MB/s), runs of five
// good reports double it again until it is unlimited. File connections ask
// `take` how long to wait after each piece they move; uploads and downloads
// draw on one shared budget. A session's end lifts any limit.
//
// Thread-safe: `report` runs on a session's control thread, `take` on any
// number of file-connection queues at once.

#include <cstdint>
#include <mutex>
#include <optional>

#include "HostCore/Media/QualityController.h"
#include "common/Clock.h"

namespace tolvane {

class FilePacer {
public:
    // The first limit, in bytes per second.
    static constexpr double firstLimit = 20'000'000;
    // The rate never falls below this.
    static constexpr double floorRate = 2'000'000;
    // Doubling to this or beyond lifts the limit.
    static constexpr double unlimitedFrom = 160'000'000;
    // Good verdicts in a row (neither ones aside) that double the rate.
    static constexpr int goodRun = 5;
    // How far a transfer may run ahead of its budget before it waits, in s.
    static constexpr double slack = 0.05;

    explicit FilePacer(const common::Clock& clock = common::systemClock());

    void report(const QualityController::Verdict& verdict);
    // Seconds to wait before the next transfer step after `bytes` moved; 0
    // for none.
    double take(std::int64_t bytes);
    // Back to unlimited, with no good verdicts counted.
    void reset();

    std::optional<double> rate() const;  // bytes per second; none: unlimited
    int clean() const;

private:
    double now() const;

    const common::Clock& clock_;
    const common::SteadyTime origin_;
    mutable std::mutex lock_;
    std::optional<double> rate_;
    int clean_ = 0;
    double nextFree_ = 0;
};

}  // namespace tolvane
