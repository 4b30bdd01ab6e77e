#pragma once
// Whether the computer's screen is locked, and watchers of its changes. The
// state comes from the platform's lock source: its lock and unlock notices
// at once, and a read of the console session every 2 s that catches a
// change whose notice was missed (a reading that differs from the previous
// reading sets the state; an unchanged reading leaves it alone). Without a source (or before start()) the
// screen counts as unlocked; tests may also set the state directly. One per
// engine (its EngineContext); the session gets it from the streaming host.
//
// Callable from any thread. The notices come on the source's thread and the
// poll runs on the lock's own "screen-lock" sequence (a timer of it); both
// reach the state through a weak pointer and hold it while they run, so a
// ScreenLock may go while one is under way (its watchers are not called after
// that).

#include <cstdint>
#include <functional>
#include <memory>

#include "HostCore/Core/ControlType.h"
#include "common/Scheduler.h"

namespace common {
class Sequence;
}

namespace tolvane {

namespace platform {
class ScreenLockState;
}

class ScreenLock {
public:
    // The control-stream message type of the lock state for the companion client.
    static constexpr std::uint16_t messageType = ControlType::screenLockState;

    ScreenLock();
    ~ScreenLock();
    ScreenLock(const ScreenLock&) = delete;
    ScreenLock& operator=(const ScreenLock&) = delete;

    // The lock source; set before start() (later calls are ignored once started).
    void setSource(std::shared_ptr<platform::ScreenLockState> source);
    // Starts watching once per object; later calls do nothing.
    void start(common::Scheduler& scheduler = common::systemScheduler());
    bool isLocked() const;
    // Calls `watcher` with the new state on every change; answers a token
    // (1, 2, 3, ...; never reused).
    std::uint64_t watch(std::function<void(bool locked)> watcher);
    void unwatch(std::uint64_t token);
    // A new lock state: logged, and watchers called (outside the lock, on
    // this thread) when it changed.
    void setLocked(bool locked);
    // Waits until the sequence has run the polls that fell due (for tests).
    void drain();

    static constexpr auto pollInterval = std::chrono::seconds(2);

private:
    // The lock state, shared with the poll and the notice handler.
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<common::Sequence> sequence_;  // made by start()
    common::Timer poll_;
};

}  // namespace tolvane
