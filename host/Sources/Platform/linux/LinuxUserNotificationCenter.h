#pragma once
// Desktop notifications through the freedesktop notification service, by
// running "notify-send" (package libnotify-bin) with an argument vector.
// Authorisation is granted when the tool is installed; nothing asks the
// person. Each notice is sent on the global pool. With a click handler set,
// the notice carries a default action and the tool waits until the notice is
// clicked or closed (it prints the action's name on a click); such an add is
// reported as done once the tool has started.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/UserNotificationCenter.h"

namespace tolvane::platform {

class LinuxUserNotificationCenter final : public UserNotificationCenter {
public:
    // `tool`: the notify-send program; none: looked up on PATH.
    explicit LinuxUserNotificationCenter(std::optional<std::filesystem::path> tool = std::nullopt,
                                std::string appName = "Korvel");
    void requestAuthorization(AuthorizationDone done) override;
    void add(const Request& request, AddDone done) override;
    void setClickHandler(ClickHandler handler) override;

    // The argument vector for one notice (the identifier becomes the
    // notification's category hint so repeated notices can be told apart).
    std::vector<std::string> arguments(const Request& request, bool clickable = false) const;

private:
    mutable std::mutex mutex_;
    ClickHandler clickHandler_;
    std::optional<std::filesystem::path> tool_;
    std::string appName_;
};

}  // namespace tolvane::platform
