/*
 * Counts restart requests instead of restarting anything, and returns the error a test has set, or
 * none. Polite and unattended restarts have separate counters but share that one error.
 */
#include "Platform/sim/SimRestartActions.h"

namespace tolvane::platform {

std::optional<std::string> SimRestartActions::politeRestart() {
    std::lock_guard guard(mutex_);
    // Counted even when an error is set, so restarts() tells how often it was asked, not how often
    // it worked.
    ++restarts_;
    return restartError_;
}

std::optional<std::string> SimRestartActions::unattendedRestart() {
    std::lock_guard guard(mutex_);
    ++unattended_;
    return restartError_;
}

int SimRestartActions::unattendedRestarts() const {
    std::lock_guard guard(mutex_);
    return unattended_;
}

void SimRestartActions::setRestartError(std::optional<std::string> error) {
    std::lock_guard guard(mutex_);
    restartError_ = std::move(error);
}

int SimRestartActions::restarts() const {
    std::lock_guard guard(mutex_);
    return restarts_;
}

bool SimRestartActions::politeRestartAsksAppsToQuit() {
    std::lock_guard guard(mutex_);
    return asksAppsToQuit_;
}

void SimRestartActions::setRestartAsksAppsToQuit(bool asks) {
    std::lock_guard guard(mutex_);
    asksAppsToQuit_ = asks;
}

}  // namespace tolvane::platform
