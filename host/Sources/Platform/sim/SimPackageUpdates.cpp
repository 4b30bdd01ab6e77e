/*
 * Queues update operations instead of performing them, so that a test decides when each one ends
 * and how. check, download and install log the call and park its callback; answerCheck and answer
 * take the oldest callback and run it on the calling thread. The mutex guards the log and both
 * queues but is never held while a callback runs.
 */
#include "Platform/sim/SimPackageUpdates.h"

namespace tolvane::platform {

std::optional<std::string> SimPackageUpdates::unavailable() {
    std::lock_guard guard(mutex_);
    return unavailable_;
}

void SimPackageUpdates::check(Found found) {
    std::lock_guard guard(mutex_);
    calls_.push_back("check");
    looks_.push_back(std::move(found));
}

void SimPackageUpdates::download(const Update& update, Done done) {
    std::lock_guard guard(mutex_);
    calls_.push_back("download " + update.packageId);
    changes_.push_back(std::move(done));
}

void SimPackageUpdates::install(const Update& update, Done done) {
    std::lock_guard guard(mutex_);
    calls_.push_back("install " + update.packageId);
    changes_.push_back(std::move(done));
}

void SimPackageUpdates::setUnavailable(std::optional<std::string> why) {
    std::lock_guard guard(mutex_);
    unavailable_ = std::move(why);
}

std::vector<std::string> SimPackageUpdates::calls() const {
    std::lock_guard guard(mutex_);
    return calls_;
}

std::size_t SimPackageUpdates::waiting() const {
    std::lock_guard guard(mutex_);
    // Counts callbacks not yet taken: one open check and two downloads give 3.
    return looks_.size() + changes_.size();
}

bool SimPackageUpdates::answerCheck(std::optional<Update> update, std::optional<std::string> error) {
    Found found;
    {
        std::lock_guard guard(mutex_);
        if (looks_.empty()) return false;
        found = std::move(looks_.front());
        looks_.pop_front();
    }
    // Called without the lock, since the callback may start the next step, such as a download,
    // which locks mutex_ again.
    found(std::move(update), std::move(error));
    return true;
}

bool SimPackageUpdates::answer(std::optional<std::string> error) {
    Done done;
    {
        std::lock_guard guard(mutex_);
        if (changes_.empty()) return false;
        // Downloads and installs share this queue. After download a and install b, the first
        // answer goes to a and the second to b.
        done = std::move(changes_.front());
        changes_.pop_front();
    }
    done(std::move(error));
    return true;
}

}  // namespace tolvane::platform
