#pragma once
// Tells its owner, once and half a second later, that the display
// configuration changed: every reconfiguration callback but the one that
// begins a change schedules one delivery on the main loop, unless one is
// already pending.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "Platform/DisplayConfiguration.h"
#include "common/MainLoop.h"
#include "common/Scheduler.h"

namespace tolvane {

class DisplayWatcher : public std::enable_shared_from_this<DisplayWatcher> {
public:
    static constexpr common::Duration delay = std::chrono::milliseconds(500);

    // Registers at once.
    static std::shared_ptr<DisplayWatcher> make(std::shared_ptr<platform::DisplayConfiguration> displays,
                                                std::function<void()> onChange,
                                                common::Scheduler& scheduler, common::MainLoop& main);
    ~DisplayWatcher();

    // Unregisters and drops the callback; a delivery already scheduled then
    // does nothing. A second call does nothing.
    void stop();

    DisplayWatcher(std::shared_ptr<platform::DisplayConfiguration> displays, std::function<void()> onChange,
                   common::Scheduler& scheduler, common::MainLoop& main);

private:
    void changed();

    std::shared_ptr<platform::DisplayConfiguration> displays_;
    common::Scheduler& scheduler_;
    common::MainLoop& main_;
    std::mutex lock_;
    std::function<void()> onChange_;
    bool pending_ = false;
    std::uint64_t token_ = 0;  // 0 once stopped
    common::Timer timer_;
};

}  // namespace tolvane
