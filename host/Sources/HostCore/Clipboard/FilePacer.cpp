/*
 * Turns quality verdicts into one rate limit and charges moved bytes against it. report() halves
 * or doubles the rate, take() books bytes on a timeline whose end is nextFree_, and reset() lifts
 * the limit. An empty rate_ means unlimited. One mutex guards rate_, clean_ and nextFree_, so
 * callers on several threads share one budget.
 */
#include "HostCore/Clipboard/FilePacer.h"

#include <algorithm>
#include <string>

#include "common/Log.h"

namespace tolvane {

namespace {

std::string megabytes(double rate) { return std::to_string(static_cast<std::int64_t>(rate / 1'000'000)); }

}  // namespace

FilePacer::FilePacer(const common::Clock& clock) : clock_(clock), origin_(clock.now()) {}

double FilePacer::now() const { return std::chrono::duration<double>(clock_.now() - origin_).count(); }

void FilePacer::report(const QualityController::Verdict& verdict) {
    std::lock_guard guard(lock_);
    switch (verdict.kind()) {
        case QualityController::Verdict::Kind::bad: {
            // Half of 2.5 MB/s would be 1.25, so the floor gives 2. At the floor the rate stays
            // equal and nothing is logged, but the good count still starts over.
            const double next = rate_ ? std::max(*rate_ / 2, floorRate) : firstLimit;
            if (!(rate_ && next == *rate_)) {
                Log::info("files", "picture is struggling; file transfers slowed to " + megabytes(next) + " MB/s");
            }
            rate_ = next;
            clean_ = 0;
            break;
        }
        case QualityController::Verdict::Kind::good: {
            if (!rate_) return;
            if (++clean_ < goodRun) return;
            clean_ = 0;
            const double doubled = *rate_ * 2;
            if (doubled >= unlimitedFrom) {
                rate_.reset();
                Log::info("files", "file transfers at full speed again");
            } else {
                rate_ = doubled;
                Log::info("files", "file transfers back up to " + megabytes(doubled) + " MB/s");
            }
            break;
        }
        case QualityController::Verdict::Kind::neither:
            break;
    }
}

double FilePacer::take(std::int64_t bytes) {
    std::lock_guard guard(lock_);
    if (!rate_) return 0;
    const double t = now();
    // Idle time earns no credit, as a booking starts at the present moment at the earliest. At 10
    // MB/s, 1 MB with nothing booked ends 0.1 s ahead, so the caller waits 0.05 s after the slack.
    nextFree_ = std::max(nextFree_, t) + static_cast<double>(bytes) / *rate_;
    return std::max(nextFree_ - t - slack, 0.0);
}

void FilePacer::reset() {
    std::lock_guard guard(lock_);
    rate_.reset();
    clean_ = 0;
}

std::optional<double> FilePacer::rate() const {
    std::lock_guard guard(lock_);
    return rate_;
}

int FilePacer::clean() const {
    std::lock_guard guard(lock_);
    return clean_;
}

}  // namespace tolvane
