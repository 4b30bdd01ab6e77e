#pragma once
// The desktop's user notifications: one authorisation request, then notices
// delivered at once. A notice carries a title, a body and a small dictionary
// of user info that the app reads back when the person clicks it.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace tolvane::platform {

class UserNotificationCenter {
public:
    using UserInfoValue = std::variant<bool, std::string>;
    struct Request {
        std::string identifier;
        std::string title;
        std::string body;
        // Empty: the notice has no user info.
        std::map<std::string, UserInfoValue> userInfo;
        bool operator==(const Request&) const = default;
    };
    // Whether the person allows notices; any thread.
    using AuthorizationDone = std::function<void(bool granted)>;
    // Nothing when the notice was handed over, else why not; any thread.
    using AddDone = std::function<void(std::optional<std::string> error)>;

    // The person clicked a notice; any thread.
    using ClickHandler = std::function<void(const Request& request)>;

    virtual ~UserNotificationCenter() = default;
    virtual void requestAuthorization(AuthorizationDone done) = 0;
    // Delivers the notice now; a notice with the identifier of an earlier one replaces it.
    virtual void add(const Request& request, AddDone done) = 0;
    // Receives clicks on the notices added from now on.
    virtual void setClickHandler(ClickHandler handler) = 0;
};

}  // namespace tolvane::platform
