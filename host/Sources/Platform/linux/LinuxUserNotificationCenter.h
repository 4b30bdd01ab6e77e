#pragma once
// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus), served on an I/O loop
// of its own ("notices"): each notice is one Notify call, made on the loop
// without waiting for the answer on the caller's thread, and told done once
// the server answered (or failed: no session bus, no notification server,
// an error of the server's). A notice whose identifier the server still
// shows replaces it. With a click handler set a notice carries the default
// action (a click on the notice itself) besides its own actions; the
// server's ActionInvoked signal reaches the handler, on the loop, with the
// notice and the action's key, and only from the server that showed the
// notice (a signal from anyone else on the bus is not taken).
//
// The server may be missing (an add fails with that; the next one asks
// again, and a server the bus starts on demand is started then) or restart:
// the notices the old one showed are forgotten when its name changes owner,
// so that a later notice is not sent to replace one the new server never
// showed. A lost bus is joined again at the next add. Authorisation is
// granted when the session bus can be joined: the desktop asks nobody.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Notifications.h"
#include "Platform/UserNotificationCenter.h"

namespace tolvane::platform {

class LinuxUserNotificationCenter final : public UserNotificationCenter {
public:
    // `busAddress`: the session bus to use (none: the session's own).
    explicit LinuxUserNotificationCenter(std::optional<std::string> busAddress = std::nullopt,
                                         std::string appName = "Korvel");
    ~LinuxUserNotificationCenter() override;
    LinuxUserNotificationCenter(const LinuxUserNotificationCenter&) = delete;
    LinuxUserNotificationCenter& operator=(const LinuxUserNotificationCenter&) = delete;

    void requestAuthorization(AuthorizationDone done) override;
    void add(const Request& request, AddDone done) override;
    void setClickHandler(ClickHandler handler) override;
    void flush(std::chrono::milliseconds limit) override;

    // How long the server has to answer a notice.
    static constexpr std::chrono::seconds answerLimit{5};

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The headless host's notices through a notification centre: each one
// handed over as it is; one the desktop cannot show (no notification server)
// is a log line instead, "<title>: <body>".
class LinuxNotifications final : public Notifications {
public:
    explicit LinuxNotifications(std::shared_ptr<UserNotificationCenter> center);
    void post(const Notice& notice) override;

private:
    std::shared_ptr<UserNotificationCenter> center_;
};

}  // namespace tolvane::platform
