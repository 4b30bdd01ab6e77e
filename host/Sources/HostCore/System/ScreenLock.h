#pragma once
// Whether the computer's screen is locked, and watchers of its changes. The
// lock state is told to it by the platform's lock source (there is none in
// this build, so the screen counts as unlocked) or by tests.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace tolvane {

class ScreenLock {
public:
    static ScreenLock& shared();

    // Starts watching the lock source.
    void start();
    bool isLocked() const;
    // Calls `watcher` with the new state on every change; answers a token.
    std::uint64_t watch(std::function<void(bool locked)> watcher);
    void unwatch(std::uint64_t token);
    // A new lock state: watchers are called (outside the lock) when it changed.
    void setLocked(bool locked);

private:
    mutable std::mutex lock_;
    bool locked_ = false;
    std::map<std::uint64_t, std::function<void(bool)>> watchers_;
    std::uint64_t next_ = 1;
};

}  // namespace tolvane
