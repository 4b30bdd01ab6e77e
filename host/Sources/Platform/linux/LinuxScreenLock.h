#pragma once
// The screen-lock facilities on Linux, through systemd-logind:
// - the state: the LockedHint (the lock) and Active (whether the session is
//   the one in front) properties of the login session ($XDG_SESSION_ID, else
//   the one logind calls "auto"), read from logind on the system bus once and
//   then kept up to date from its PropertiesChanged signals, which are taken
//   off the connection when a caller asks: nothing is sent to logind while
//   nothing changes, and no thread is needed. Callers still poll; the state
//   gives no notices. Without logind on the bus the state is unknown; without
//   a system bus it is read with `loginctl show-session <session> -p
//   LockedHint -p Active`, until loginctl once has no answer (it needs the
//   same bus).
// - the locker: `loginctl lock-session <session>`.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/ScreenLockState.h"
#include "Platform/ScreenLocker.h"

namespace tolvane::platform {

class LinuxScreenLockState final : public ScreenLockState {
public:
    // `loginctl`: the tool asked without a system bus; `busAddress`: the bus
    // logind is asked on (tests); none: the system bus.
    explicit LinuxScreenLockState(std::optional<std::string> loginctl = std::nullopt,
                                  std::optional<std::string> busAddress = std::nullopt);
    ~LinuxScreenLockState() override;
    LinuxScreenLockState(const LinuxScreenLockState&) = delete;
    LinuxScreenLockState& operator=(const LinuxScreenLockState&) = delete;

    std::optional<Session> currentSession() const override;
    void setNoticeHandler(std::function<void(bool locked)>) override {}

    // The facts in loginctl's "Key=value" lines; nothing when it names neither.
    static std::optional<Session> parse(std::string_view output);

private:
    struct Watch;
    std::optional<Session> askLoginctl() const;

    std::optional<std::string> loginctl_;
    std::optional<std::string> busAddress_;
    mutable std::mutex lock_;               // the watch and its connection
    mutable std::unique_ptr<Watch> watch_;  // nothing until asked, or after the bus was lost
    mutable bool toldFallback_ = false;
    mutable bool loginctlFailed_ = false;  // not asked again until a system bus comes
};

class LinuxScreenLocker final : public ScreenLocker {
public:
    explicit LinuxScreenLocker(std::optional<std::string> loginctl = std::nullopt);
    bool canLock() const override { return loginctl_.has_value(); }
    void lockScreen() override;

private:
    std::optional<std::string> loginctl_;
};

// The login session asked about: $XDG_SESSION_ID, else "auto".
std::string loginSession();

}  // namespace tolvane::platform
