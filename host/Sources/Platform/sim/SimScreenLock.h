#pragma once
// The screen-lock facilities in memory: a session whose facts the test sets,
// lock and unlock notices the test sends, and a locker that counts requests
// and, when told to, locks the simulated session.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Notifications.h"
#include "Platform/ScreenLockState.h"
#include "Platform/ScreenLocker.h"

namespace tolvane::platform {

class SimScreenLockState final : public ScreenLockState {
public:
    std::optional<Session> currentSession() const override;
    void setNoticeHandler(std::function<void(bool locked)> handler) override;

    // Scripting: the session's facts (nothing: no session readable).
    void setSession(std::optional<Session> session);
    void setLocked(bool locked);
    // Sends a lock (true) or unlock (false) notice.
    void notice(bool locked);
    int reads() const;
    bool hasNoticeHandler() const;

private:
    mutable std::mutex mutex_;
    std::optional<Session> session_ = Session{false, true};
    std::function<void(bool)> handler_;
    mutable int reads_ = 0;
};

class SimScreenLocker final : public ScreenLocker {
public:
    bool canLock() const override { return canLock_; }
    void lockScreen() override;

    void setCanLock(bool can) { canLock_ = can; }
    // When set, a request locks this simulated session.
    void setLocks(std::shared_ptr<SimScreenLockState> state);
    int requests() const { return requests_; }

private:
    std::atomic<bool> canLock_{true};
    std::atomic<int> requests_{0};
    std::mutex mutex_;
    std::weak_ptr<SimScreenLockState> state_;
};

class SimNotifications final : public Notifications {
public:
    void post(const Notice& notice) override;
    std::vector<Notice> posted() const;

private:
    mutable std::mutex mutex_;
    std::vector<Notice> posted_;
};

}  // namespace tolvane::platform
