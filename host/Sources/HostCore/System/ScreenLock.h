#pragma once
// Whether the computer's screen is locked, and watchers of its changes. The
// state comes from the platform's lock source: its lock and unlock notices
// at once, and a read of the console session every 2 s that catches a
// change whose notice was missed (a reading that differs from the previous
// reading sets the state; an unchanged reading leaves it alone). Without a source (or before start()) the
// screen counts as unlocked; tests may also set the state directly. One per
// engine (its EngineContext); the session gets it from the streaming host.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "HostCore/Core/ControlType.h"
#include "common/Scheduler.h"

namespace tolvane {

namespace platform {
class ScreenLockState;
}

class ScreenLock {
public:
    // The control-stream message type of the lock state for the companion client.
    static constexpr std::uint16_t messageType = ControlType::screenLockState;

    ScreenLock() = default;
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

    static constexpr auto pollInterval = std::chrono::seconds(2);

private:
    bool readLocked() const;

    mutable std::mutex lock_;
    bool locked_ = false;
    bool started_ = false;
    bool lastReading_ = false;
    std::map<std::uint64_t, std::function<void(bool)>> watchers_;
    std::uint64_t next_ = 0;
    std::shared_ptr<platform::ScreenLockState> source_;
    common::Timer poll_;
    // Held by the poll and the notice handler, which do nothing once it is gone.
    std::shared_ptr<ScreenLock*> self_ = std::make_shared<ScreenLock*>(this);
};

}  // namespace tolvane
