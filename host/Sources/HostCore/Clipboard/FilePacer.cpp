#include "HostCore/Clipboard/FilePacer.h"

namespace tolvane {

FilePacer& FilePacer::shared() {
    static FilePacer* pacer = new FilePacer();
    return *pacer;
}

void FilePacer::report(const QualityController::Verdict&) {}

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
