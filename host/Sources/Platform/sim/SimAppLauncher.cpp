#include "Platform/sim/SimAppLauncher.h"

namespace tolvane::platform {

bool SimAppLauncher::isRunning(const std::string& bundleIdentifier) {
    std::lock_guard lock(mutex_);
    ++queries_;
    return running_.contains(bundleIdentifier);
}

void SimAppLauncher::open(const std::filesystem::path& bundle, const OpenConfiguration& configuration,
                          Completion done) {
    std::optional<std::string> error;
    {
        std::lock_guard lock(mutex_);
        opens_.push_back({bundle, configuration});
        if (!errors_.empty()) {
            error = std::move(errors_.front());
            errors_.pop_front();
        }
    }
    if (done) done(std::move(error));
}

void SimAppLauncher::setRunning(const std::string& bundleIdentifier, bool running) {
    std::lock_guard lock(mutex_);
    if (running) {
        running_.insert(bundleIdentifier);
    } else {
        running_.erase(bundleIdentifier);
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
