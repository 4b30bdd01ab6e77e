#pragma once
// The display registry for tests: starts with one monitor (id 1, "Built-in
// Display", 1920 by 1080 at the origin), records every virtual display asked
// for and every configuration, and can be told to refuse or fail.

#include <atomic>
#include <vector>

#include "Platform/DisplayRegistry.h"

namespace tolvane::platform {

class SimDisplays final : public DisplayRegistry {
public:
    SimDisplays();
    // Without the built-in monitor.
    struct Empty {};
    explicit SimDisplays(Empty) {}

    // What was asked for, in order.
    std::vector<VirtualDisplayDescriptor> descriptors() const;
    std::vector<VirtualDisplaySettings> settings() const;
    std::vector<Change> configurations() const;

    // The next creation is refused; the next settings are refused; the next
    // display never comes online; the next configuration is refused.
    void failNextCreate() { failCreate_ = true; }
    void failNextSettings() { failSettings_ = true; }
    void keepNextOffline() { offline_ = true; }
    void failNextConfiguration() { failConfigure_ = true; }

protected:
    bool refuseCreate(const VirtualDisplayDescriptor& descriptor) override;
    bool refuseSettings(const VirtualDisplaySettings& settings) override;
    bool keepOffline() override;
    bool refuseConfiguration(const Change& change) override;

private:
    mutable std::mutex mutex_;
    std::vector<VirtualDisplayDescriptor> descriptors_;
    std::vector<VirtualDisplaySettings> settings_;
    std::vector<Change> configurations_;
    std::atomic<bool> failCreate_{false}, failSettings_{false}, offline_{false}, failConfigure_{false};
};

}  // namespace tolvane::platform
