/*
 * Decides which display requests are refused. Creation, settings and configuration requests are
 * logged before the decision, so refused ones appear in the logs too. Each switch is read and
 * cleared in one step by exchange, so it affects a single request, and setting it twice beforehand
 * still affects only one.
 */
#include "Platform/sim/SimDisplays.h"

namespace tolvane::platform {

SimDisplays::SimDisplays() {
    addMonitor("Built-in Display", 1920, 1080, 1, 60, Point{0, 0}, 1);
}

std::vector<VirtualDisplayDescriptor> SimDisplays::descriptors() const {
    std::lock_guard guard(mutex_);
    return descriptors_;
}

std::vector<VirtualDisplaySettings> SimDisplays::settings() const {
    std::lock_guard guard(mutex_);
    return settings_;
}

std::vector<DisplayConfiguration::Change> SimDisplays::configurations() const {
    std::lock_guard guard(mutex_);
    return configurations_;
}

bool SimDisplays::refuseCreate(const VirtualDisplayDescriptor& descriptor) {
    std::lock_guard guard(mutex_);
    descriptors_.push_back(descriptor);
    return failCreate_.exchange(false);
}

bool SimDisplays::refuseSettings(const VirtualDisplaySettings& settings) {
    std::lock_guard guard(mutex_);
    settings_.push_back(settings);
    return failSettings_.exchange(false);
}

// Takes no lock because it logs nothing and the flag is atomic.
bool SimDisplays::keepOffline() {
    return offline_.exchange(false);
}

bool SimDisplays::refuseConfiguration(const Change& change) {
    std::lock_guard guard(mutex_);
    configurations_.push_back(change);
    return failConfigure_.exchange(false);
}

}  // namespace tolvane::platform
