#pragma once
// Tells its owner, once and half a second later, that the display
// configuration changed: every reconfiguration callback but the one that
// begins a change arms one delivery half a second after it, unless one is
// already armed.
//
// The watcher lives on the runner it delivers on: the callbacks (on the
// display configuration's thread) are posted there, the half-second wait is a
// timer of that runner, and its state is touched only there, without a lock.
// It is made on that runner and destroyed there (make() hands it out as a
// SequenceOwned that posts the deletion to the runner).

#include <cstdint>
#include <functional>
#include <memory>

#include "Platform/DisplayConfiguration.h"
#include "common/Scheduler.h"
#include "common/TaskRunner.h"

namespace tolvane {

class DisplayWatcher {
public:
    static constexpr common::Duration delay = std::chrono::milliseconds(500);

    // Registers at once; `onChange` is called on `runner`, whose scheduler
    // counts the delay.
    static common::SequenceOwned<DisplayWatcher> make(std::shared_ptr<platform::DisplayConfiguration> displays,
                                                      std::function<void()> onChange, common::TaskRunner& runner);
    ~DisplayWatcher();
    DisplayWatcher(const DisplayWatcher&) = delete;
    DisplayWatcher& operator=(const DisplayWatcher&) = delete;

    // On the runner: unregisters and drops the callback; an armed delivery
    // then does nothing. A second call does nothing.
    void stop();

private:
    DisplayWatcher(std::shared_ptr<platform::DisplayConfiguration> displays, std::function<void()> onChange,
                   common::TaskRunner& runner);
    void changed(common::SteadyTime at);
    void deliver();

    const std::shared_ptr<platform::DisplayConfiguration> displays_;
    common::TaskRunner& runner_;
    std::function<void()> onChange_;
    std::uint64_t token_ = 0;  // 0 once stopped
    common::Timer timer_;      // armed while a delivery is pending
    common::SequenceChecker sequence_{common::SequenceChecker::detached};
    common::WeakFactory<DisplayWatcher> weak_{this};
};

}  // namespace tolvane
