#pragma once
// The process-wide pacing of file transfers by the picture's quality: each
// quality verdict of the companion client is reported here, and a session's
// end lifts any limit. File transfers are not in this build, so nothing is
// paced yet; the rate stays unlimited.

#include <mutex>
#include <optional>

#include "HostCore/Media/QualityController.h"

namespace tolvane {

class FilePacer {
public:
    static FilePacer& shared();

    void report(const QualityController::Verdict& verdict);
    // Back to unlimited, with no good verdicts counted.
    void reset();

    std::optional<double> rate() const;  // bytes per second; none: unlimited
    int clean() const;

private:
    mutable std::mutex lock_;
    std::optional<double> rate_;
    int clean_ = 0;
};

}  // namespace tolvane
