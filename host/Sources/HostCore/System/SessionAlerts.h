#pragma once
// Tells the person at the computer when a laptop starts and stops streaming,
// and can lock the computer when the last laptop leaves: keeps the set of
// laptops streaming now, posts notices through an injected poster and locks
// through an injected locker, checks 3 s later that the lock took effect and
// asks once more if it did not.
//
// Every field is guarded by one mutex; notices, log lines and the locker run
// after it is released, so a poster or locker may call back in. It is shared
// by the engine, the streaming host and the app, and lives in a shared_ptr:
// delayed work goes through `after` (replaceable, so tests drive it), holds
// the object while it runs and does nothing once the last owner is gone.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "HostCore/Core/SessionEnd.h"
#include "Platform/Notifications.h"

namespace common {
class MainLoop;
}

namespace tolvane {

namespace platform {
class UserDefaults;
class ScreenLockState;
class ScreenLocker;
}  // namespace platform

struct SessionAlertSettings {
    static constexpr const char* lockKey = "lockWhenSessionEnds";
    static constexpr const char* notifyKey = "notifyWhenLaptopConnects";

    bool lockWhenSessionEnds = false;
    bool notifyOnConnect = true;

    SessionAlertSettings() = default;
    SessionAlertSettings(bool lock, bool notify) : lockWhenSessionEnds(lock), notifyOnConnect(notify) {}
    // A missing value, or one that is not a boolean, gives the default.
    explicit SessionAlertSettings(const platform::UserDefaults& defaults);
    void save(platform::UserDefaults& defaults) const;
    bool operator==(const SessionAlertSettings&) const = default;
};

// Locks the screen for SessionAlerts.
class ScreenLocking {
public:
    virtual ~ScreenLocking() = default;
    // The screen is locked, or this user's session is not the one in front.
    virtual bool isLockedOrAtLoginWindow() const = 0;
    // Locking can work (the process has what it needs).
    virtual bool canLock() const = 0;
    // Asks for the lock without waiting for it to take effect.
    virtual void lockScreen() = 0;
};

// Shows a notice at once. The app provides it; the engine posts none itself.
class NoticePosting {
public:
    virtual ~NoticePosting() = default;
    virtual void post(const platform::Notifications::Notice& notice) = 0;
};

// The notice poster over the platform's notices.
class PlatformNoticePoster final : public NoticePosting {
public:
    explicit PlatformNoticePoster(std::shared_ptr<platform::Notifications> notifications);
    void post(const platform::Notifications::Notice& notice) override;

private:
    std::shared_ptr<platform::Notifications> notifications_;
};

// The locker over the platform: the console session's facts tell whether the
// screen is locked; the request goes out on the main loop (a caller on
// another thread posts it there and goes on).
class ShortcutScreenLocker final : public ScreenLocking {
public:
    ShortcutScreenLocker(std::shared_ptr<platform::ScreenLockState> state,
                         std::shared_ptr<platform::ScreenLocker> locker, common::MainLoop& mainLoop);
    bool isLockedOrAtLoginWindow() const override;
    bool canLock() const override;
    void lockScreen() override;

private:
    std::shared_ptr<platform::ScreenLockState> state_;
    std::shared_ptr<platform::ScreenLocker> locker_;
    common::MainLoop& mainLoop_;
};

class SessionAlerts : public std::enable_shared_from_this<SessionAlerts> {
public:
    using Identity = std::uint64_t;
    using Notice = platform::Notifications::Notice;
    // Runs work once, `seconds` from now.
    using After = std::function<void(double seconds, std::function<void()> work)>;

    // Made in a shared_ptr (delayed work of one made otherwise never runs).
    SessionAlerts(SessionAlertSettings settings, std::shared_ptr<ScreenLocking> locker,
                  std::shared_ptr<NoticePosting> notices);
    virtual ~SessionAlerts();
    SessionAlerts(const SessionAlerts&) = delete;
    SessionAlerts& operator=(const SessionAlerts&) = delete;

    bool lockWhenSessionEnds() const;
    void setLockWhenSessionEnds(bool value);
    bool notifyOnConnect() const;
    void setNotifyOnConnect(bool value);
    // How the person at the computer ends a session, the connect notice's
    // last sentence: where the disconnect button is, which the app knows
    // (a tray's panel or a window) and the headless host has none of.
    std::string endHint() const;
    void setEndHint(std::string hint);
    std::shared_ptr<NoticePosting> notices() const;
    void setNotices(std::shared_ptr<NoticePosting> notices);
    std::shared_ptr<ScreenLocking> locker() const;
    void setLocker(std::shared_ptr<ScreenLocking> locker);
    // Replaces the delay function (default: the system scheduler).
    void setAfter(After after);

    // A session started streaming: `session` unique to it, `name` the laptop's.
    virtual void connected(Identity session, const std::optional<std::string>& name);
    // The same session ended with `why`.
    virtual void left(Identity session, const std::optional<std::string>& name, SessionEnd why);

    static std::string displayName(const std::optional<std::string>& name);
    static Notice connectedRequest(const std::optional<std::string>& name, const std::string& endHint = defaultEndHint);
    static Notice disconnectedRequest(const std::optional<std::string>& name);
    static Notice lockFailedRequest(bool canLock);

    static constexpr const char* defaultEndHint = "To end the session, click Disconnect in Korvel's panel.";
    static constexpr double replacedWait = 30;
    static constexpr double checkWait = 3;

private:
    void lockIfNeeded(const std::string& reason);
    void checkLocked(bool retried);
    void later(double seconds, std::function<void(SessionAlerts&)> work);

    mutable std::mutex lock_;
    SessionAlertSettings settings_;
    std::string endHint_ = defaultEndHint;
    std::shared_ptr<ScreenLocking> screen_;
    std::shared_ptr<NoticePosting> poster_;
    std::set<Identity> live_;
    std::uint64_t generation_ = 0;
    After after_;
};

}  // namespace tolvane
