/*
 * Keeps a set of running identifiers, a log of opens and a queue of errors behind one mutex. An
 * open uses up at most one queued error and is logged whether or not it fails.
 */
#include "Platform/sim/SimAppLauncher.h"

namespace tolvane::platform {

bool SimAppLauncher::isRunning(const std::string& appIdentifier) {
    std::lock_guard lock(mutex_);
    ++queries_;
    return running_.contains(appIdentifier);
}

void SimAppLauncher::open(const std::filesystem::path& folder, const OpenConfiguration& configuration,
                          Completion done) {
    std::optional<std::string> error;
    {
        std::lock_guard lock(mutex_);
        opens_.push_back({folder, configuration});
        if (!errors_.empty()) {
            error = std::move(errors_.front());
            errors_.pop_front();
        }
    }
    // Called after the lock is released, on the caller's thread, so the completion may call back
    // into this object. std::mutex isn't recursive, so doing that under the lock could deadlock.
    if (done) done(std::move(error));
}

void SimAppLauncher::setRunning(const std::string& appIdentifier, bool running) {
    std::lock_guard lock(mutex_);
    if (running) {
        running_.insert(appIdentifier);
    } else {
        running_.erase(appIdentifier);
    }
}

void SimAppLauncher::scriptOpenError(std::string error) {
    std::lock_guard lock(mutex_);
    errors_.push_back(std::move(error));
}

std::vector<SimAppLauncher::Open> SimAppLauncher::opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
}

int SimAppLauncher::runningQueries() const {
    std::lock_guard lock(mutex_);
    return queries_;
}

}  // namespace tolvane::platform
