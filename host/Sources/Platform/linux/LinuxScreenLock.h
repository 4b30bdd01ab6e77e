#pragma once
// The screen-lock facilities on Linux, through systemd-logind:
// - the state: `loginctl show-session <session> -p LockedHint -p Active`
//   (the session is $XDG_SESSION_ID, else "auto"); LockedHint is the lock,
//   Active whether the session is the one in front. logind sends no notice
//   here that the host listens to, so callers poll.
// - the locker: `loginctl lock-session <session>`.
// - notices: `notify-send` when present, otherwise one log line each, shown
//   on the global pool.

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Notifications.h"
#include "Platform/ScreenLockState.h"
#include "Platform/ScreenLocker.h"

namespace tolvane::platform {

class LinuxScreenLockState final : public ScreenLockState {
public:
    explicit LinuxScreenLockState(std::optional<std::string> loginctl = std::nullopt);
    std::optional<Session> currentSession() const override;
    void setNoticeHandler(std::function<void(bool locked)>) override {}

    // The facts in loginctl's "Key=value" lines; nothing when it names neither.
    static std::optional<Session> parse(std::string_view output);

private:
    std::optional<std::string> loginctl_;
};

class LinuxScreenLocker final : public ScreenLocker {
public:
    explicit LinuxScreenLocker(std::optional<std::string> loginctl = std::nullopt);
    bool canLock() const override { return loginctl_.has_value(); }
    void lockScreen() override;

private:
    std::optional<std::string> loginctl_;
};

class LinuxNotifications final : public Notifications {
public:
    explicit LinuxNotifications(std::optional<std::string> notifySend = std::nullopt);
    void post(const Notice& notice) override;

private:
    std::optional<std::string> notifySend_;
};

// The login session loginctl is asked about.
std::string loginSession();

}  // namespace tolvane::platform
